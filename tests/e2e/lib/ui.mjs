// Helpers for driving the interface itself: elements by CSS selector, clicks, texts.
import { spawn } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';

import { alive, until, visibleWindows } from './app.mjs';

export async function find(app, selector) {
  const el = await app.session.cmd('POST', '/element', { using: 'css selector', value: selector });
  return Object.values(el)[0];
}

export async function click(app, selector) {
  await until(`${selector} to be present`, () => app.session.execute('return !!document.querySelector(arguments[0]);', [selector]));
  await app.session.cmd('POST', `/element/${await find(app, selector)}/click`, {});
}

export const text = (app, selector) =>
  app.session.execute('const e = document.querySelector(arguments[0]); return e ? e.textContent : null;', [selector]);

export const mainShown = () =>
  until('main to be shown', () => visibleWindows().find((w) => w.width >= 1000), { timeout: 15000 });

// The frame has rendered and the working size has been applied.
export async function frameReady(app) {
  await until('the frame', () => app.session.execute(`return !!document.querySelector('[data-testid="title-bar"]') && !!document.querySelector('header h1');`));
  const win = await until('the working size', () => visibleWindows().find((w) => w.width === 1200 && w.height === 700), { timeout: 15000 });
  // The page lays itself out for the new size a moment after the window has it.
  await until('the page at the working size', () => app.session.execute(
    `const r = document.querySelector('[data-testid="title-bar"]').getBoundingClientRect(); return innerWidth === 1200 && r.width === 1200;`));
  return win;
}

// A default handler for web addresses that only writes down what it was given.
export function installUrlRecorder(home) {
  const opened = path.join(home, 'opened.txt');
  const bin = path.join(home, 'record-url');
  writeFileSync(bin, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`);
  chmodSync(bin, 0o755);
  const apps = path.join(home, '.local/share/applications');
  mkdirSync(apps, { recursive: true });
  writeFileSync(path.join(apps, 'e2e-recorder.desktop'), [
    '[Desktop Entry]', 'Type=Application', 'Name=Recorder', `Exec=${bin} %u`, 'NoDisplay=true',
    'MimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;', '',
  ].join('\n'));
  mkdirSync(path.join(home, '.config'), { recursive: true });
  writeFileSync(path.join(home, '.config/mimeapps.list'), [
    '[Default Applications]', 'x-scheme-handler/http=e2e-recorder.desktop', 'x-scheme-handler/https=e2e-recorder.desktop',
    'x-scheme-handler/mailto=e2e-recorder.desktop', '',
  ].join('\n'));
  return () => (existsSync(opened) ? readFileSync(opened, 'utf8').split('\n').filter(Boolean) : []);
}

// A window manager on the test display, for maximising; ended by the returned function.
export async function startWindowManager() {
  const wm = spawn('openbox', ['--sm-disable'], { stdio: 'ignore' });
  await new Promise((r) => setTimeout(r, 500));
  return async () => {
    if (alive(wm.pid)) wm.kill('SIGTERM');
    await until('the window manager to end', () => !alive(wm.pid), { timeout: 5000 }).catch(() => wm.kill('SIGKILL'));
  };
}
