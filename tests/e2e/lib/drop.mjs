// Files dragged from a small GTK source window onto the program's main window.
import { execFileSync, spawn } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { sleep, until, visibleWindows } from './app.mjs';
import { patient } from './patience.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const xdotool = (...args) => execFileSync('xdotool', args.map(String));

// Builds the drag source once into `dir`; answers its path.
export function buildDragSource(dir) {
  const tool = path.join(dir, 'drag_source');
  const flags = execFileSync('pkg-config', ['--cflags', '--libs', 'gtk+-3.0'], { encoding: 'utf8' }).trim().split(/\s+/);
  execFileSync('cc', ['-o', tool, path.join(here, 'drag_source.c'), ...flags]);
  return tool;
}

// Presses at the drag source's place, moves in steps to `to` and lets go there, unless
// `release` is false.
export async function dragTo(to, { release = true } = {}) {
  xdotool('mousemove', '--sync', 100, 50);
  await sleep(100);
  xdotool('mousedown', 1);
  for (let i = 1; i <= 20; i++) {
    xdotool('mousemove', Math.round(100 + ((to.x - 100) * i) / 20), Math.round(50 + ((to.y - 50) * i) / 20));
    await sleep(30);
  }
  await sleep(200);
  if (release) xdotool('mouseup', 1);
}

// Drags `files` onto the middle of the window `main` and lets go once the window has
// taken the drag; ends the source only once the drop has had the files. A drag that
// did not begin, was not taken, or ended without handing the files over (a busy
// machine) is let go and made again.
export async function dropFiles(tool, main, files) {
  const source = spawn(tool, files, { stdio: ['ignore', 'pipe', 'ignore'] });
  const steps = [];
  let partial = '';
  source.stdout.on('data', (chunk) => {
    const lines = (partial + chunk).split('\n');
    partial = lines.pop();
    steps.push(...lines.map((l) => l.trim()));
  });
  const saidSince = (from, step) => steps.indexOf(step, from) >= 0;
  const to = { x: main.x + Math.round(main.width / 2), y: main.y + Math.round(main.height / 2) };
  try {
    await until('the drag source', () => visibleWindows('^e2e-drag-source$')[0], { timeout: 10000 });
    for (let attempt = 1; ; attempt += 1) {
      const from = steps.length;
      await dragTo(to, { release: false });
      // Small moves over the window until it says it takes the drop.
      let nudge = 0;
      const taken = await within(patient(15000), () => {
        if (saidSince(from, 'accepted')) return true;
        xdotool('mousemove', to.x + (nudge++ % 2), to.y);
        return false;
      });
      const released = steps.length;
      xdotool('mouseup', 1);
      if (saidSince(from, 'begin')) await until('the drag to end', () => saidSince(from, 'end'), { timeout: 30000 });
      // The drop's own request for the files comes after the release.
      if (taken && saidSince(released, 'data')) return;
      if (attempt === 5) {
        const shown = visibleWindows('.').map((w) => `0x${w.id.toString(16)} ${w.width}x${w.height}+${w.x}+${w.y}`);
        throw new Error(`five drags onto 0x${main.id.toString(16)} at ${to.x},${to.y} did not hand the files over; the source said: ${steps.join(', ')}; windows shown: ${shown.join(', ')}`);
      }
    }
  } finally {
    source.kill();
  }
}

// Polls `probe` until it answers true or `ms` have passed; answers whether it did.
async function within(ms, probe) {
  const end = Date.now() + ms;
  for (;;) {
    if (await probe()) return true;
    if (Date.now() > end) return false;
    await sleep(200);
  }
}

// Presses the first button whose text starts with `text`; false when there is none.
export const clickButton = (app, text) => app.session.execute(`
  const b = [...document.querySelectorAll('button')].find((e) => e.textContent.trim().startsWith(arguments[0]));
  if (!b) return false;
  b.click();
  return true;`, [text]);

const rows = (app) => app.session.execute(`return [...document.querySelectorAll('[data-testid=imported-files] tbody tr')].map((r) => r.dataset.status);`);

// Drops `files` on the Import step, emptied first, and waits until each of them is ready.
export async function dropOnImport(app, tool, main, files, { timeout = 30000 } = {}) {
  await until('the Import step', () => app.session.execute('return !!document.querySelector("[data-testid=import-screen]")'));
  if ((await rows(app)).length) await clickButton(app, 'Remove All');
  await dropFiles(tool, main, files);
  await until('the files to be ready', async () => {
    const r = await rows(app);
    return r.length === files.length && r.every((s) => s === 'ready');
  }, { timeout });
}

// From the Import step with ready files, Next through Explorer to the Convert step.
export async function nextToConvert(app) {
  await clickButton(app, 'Next');
  await until('the Convert step', async () => (await clickButton(app, 'Next')) && app.session.execute('return !!document.querySelector("[data-testid=convert-screen]")'), { timeout: 15000 });
}
