// Helpers for driving the interface itself: elements by CSS selector, clicks, texts.
import { execFileSync, spawn } from 'node:child_process';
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

// Presses the enabled button labelled exactly `label`; false when there is none.
export const pressButton = (app, label) => app.session.execute(`
  const b = [...document.querySelectorAll('button')].find((e) => e.textContent.trim() === arguments[0] && !e.disabled);
  if (!b) return false;
  b.click();
  return true;`, [label]);

// Clicks the element `id` (a data-testid) once it is there and enabled.
export const clickTestId = (app, id, { timeout } = {}) => until(`${id} to be clickable`, () => app.session.execute(`
  const e = document.querySelector('[data-testid="' + arguments[0] + '"]');
  if (!e || e.disabled) return false;
  e.click();
  return true;`, [id]), { timeout });

export const textOf = (app, id) =>
  app.session.execute(`return document.querySelector('[data-testid="' + arguments[0] + '"]')?.innerText ?? null;`, [id]);

export const valueOf = (app, id) =>
  app.session.execute(`return document.querySelector('[data-testid="' + arguments[0] + '"]')?.value ?? null;`, [id]);

// Whether the element `id` is shown whole: inside the window and inside every box around
// it that clips what overflows it.
export const shownWhole = (app, id) => app.session.execute(`
  const e = document.querySelector('[data-testid="' + arguments[0] + '"]');
  if (!e) return false;
  const r = e.getBoundingClientRect();
  const within = (b) => r.top >= b.top - 1 && r.bottom <= b.bottom + 1 && r.left >= b.left - 1 && r.right <= b.right + 1;
  if (!within({ top: 0, left: 0, bottom: innerHeight, right: innerWidth })) return false;
  for (let p = e.parentElement; p; p = p.parentElement) {
    const style = getComputedStyle(p);
    if (/auto|scroll|hidden|clip/.test(style.overflowX + ' ' + style.overflowY) && !within(p.getBoundingClientRect())) return false;
  }
  return true;`, [id]);

// Whether the field `id` takes keys now: there, enabled, laid out, and the element at its
// middle once it is scrolled into view; else what stands in the way.
const takesKeys = (app, id) => app.session.execute(`
  const e = document.querySelector('[data-testid="' + arguments[0] + '"]');
  if (!e) return 'not there';
  if (e.disabled) return 'disabled';
  e.scrollIntoView({ block: 'nearest', inline: 'nearest' });
  const r = e.getBoundingClientRect();
  if (!r.width || !r.height) return 'not laid out';
  const at = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
  return at === e || e.contains(at) || 'under ' + (at ? at.outerHTML.slice(0, 160) : 'nothing');`, [id]);

// Types `value` into the field `id` as keys, once the field takes them: a field the page
// has just rendered on a busy machine may not yet, and WebDriver then refuses it as "not
// interactable". `shown`: how long to wait for that (default 10 s); `clear`: empties it
// through WebDriver first; `replace`: presses End and backspaces first, so a value the
// form kept from before is replaced as a user would replace it.
export async function typeInto(app, id, value, { shown = 10000, clear = false, replace = false } = {}) {
  let last = '';
  await until(`${id} to take keys`, async () => {
    last = await takesKeys(app, id);
    if (last !== true) return false;
    const ref = await find(app, `[data-testid="${id}"]`);
    try {
      if (clear) await app.session.cmd('POST', `/element/${ref}/clear`, {});
      await app.session.cmd('POST', `/element/${ref}/value`, { text: (replace ? '\uE010' + '\uE003'.repeat(64) : '') + value });
    } catch (e) {
      // Refused before any key went in; asked again.
      if (!/not interactable/.test(e.message)) throw e;
      last = e.message;
      return false;
    }
    return true;
  }, { timeout: shown }).catch((e) => {
    throw new Error(`${e.message}; the field: ${last}`);
  });
}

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

// A default handler for the addresses of `schemes` that only writes down what it was
// given; answers the addresses it has been given so far.
export function installUrlRecorder(home, schemes = ['http', 'https', 'mailto']) {
  const opened = path.join(home, 'opened.txt');
  const bin = path.join(home, 'record-url');
  writeFileSync(bin, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`);
  chmodSync(bin, 0o755);
  const apps = path.join(home, '.local/share/applications');
  mkdirSync(apps, { recursive: true });
  writeFileSync(path.join(apps, 'e2e-recorder.desktop'), [
    '[Desktop Entry]', 'Type=Application', 'Name=Recorder', `Exec=${bin} %u`, 'NoDisplay=true',
    `MimeType=${schemes.map((s) => `x-scheme-handler/${s};`).join('')}`, '',
  ].join('\n'));
  mkdirSync(path.join(home, '.config'), { recursive: true });
  writeFileSync(path.join(home, '.config/mimeapps.list'), [
    '[Default Applications]', ...schemes.map((s) => `x-scheme-handler/${s}=e2e-recorder.desktop`), '',
  ].join('\n'));
  return () => (existsSync(opened) ? readFileSync(opened, 'utf8').split('\n').filter(Boolean) : []);
}

// The windows a window manager says it manages (its _NET_CLIENT_LIST on the root window).
function managedWindows() {
  try {
    const out = execFileSync('xprop', ['-root', '_NET_CLIENT_LIST'], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] });
    return new Set((out.match(/0x[0-9a-f]+/gi) ?? []).map(Number));
  } catch {
    return new Set();
  }
}

// A window manager on the test display, for maximising; ended by the returned function.
// Ready once it manages every window of the program's that is shown.
export async function startWindowManager() {
  const wm = spawn('openbox', ['--sm-disable'], { stdio: 'ignore' });
  try {
    await until('the window manager to manage the program\'s windows', () => {
      const managed = managedWindows();
      const shown = visibleWindows();
      return shown.length > 0 && shown.every((w) => managed.has(w.id));
    }, { timeout: 15000 });
  } catch (e) {
    wm.kill('SIGKILL');
    throw e;
  }
  return async () => {
    if (alive(wm.pid)) wm.kill('SIGTERM');
    await until('the window manager to end', () => !alive(wm.pid), { timeout: 5000 }).catch(() => wm.kill('SIGKILL'));
  };
}
