// Driving the program's modal GTK file dialogs, and calls that stay pending meanwhile.
import { spawn } from 'node:child_process';

import { sleep, until, visibleWindows } from './app.mjs';

export const xdotool = (...args) =>
  new Promise((resolve) => spawn('xdotool', args, { stdio: 'ignore' }).on('exit', resolve));

// A file dialog can take many seconds to appear on a busy machine.
export async function dialogWindow(title) {
  return until(`the dialog "${title}"`, () => visibleWindows(`^${title}$`)[0], { timeout: 60000 });
}

// Starts a call in the page without waiting for it; outcome() reads how it settled.
export async function start(app, name, command, args) {
  await app.session.execute(`
    const [name, cmd, args] = arguments;
    window.__calls = window.__calls || {};
    const c = window.__calls[name] = { settled: false };
    window.__SHELL__.invoke(cmd, args).then((v) => Object.assign(c, { settled: true, ok: true, value: v }),
                                           (e) => Object.assign(c, { settled: true, ok: false, value: e }));`,
  [name, command, args]);
}

export const outcome = (app, name) => app.session.execute('return window.__calls[arguments[0]];', [name]);

export async function settled(app, name, timeout = 10000) {
  await until(`the call ${name} to answer`, async () => (await outcome(app, name)).settled, { timeout });
  return outcome(app, name);
}

// Dialogs a test has opened, so that a failed test can close what it left open.
const opened = new Set();

const isOpen = (title, id) => visibleWindows(`^${title}$`).some((w) => w.id === id);

// Presses a dialog's keys until it has gone: on a loaded machine a key sent to a window
// that is still settling can be lost, and a dialog left open holds back every later call.
// Keys go to the focused dialog through the X server's test input, never with --window:
// xdotool picks its way per event, so a dialog that closed on a key's press would get
// the release as a sent event, and the server would hold the key down from then on
// (its repeats cancelled every later drag at its start).
async function driveUntilGone(title, press, { attempts = 5, wait = 4000 } = {}) {
  opened.add(title);
  const dialog = await dialogWindow(title);
  for (let i = 0; i < attempts; i += 1) {
    if (!isOpen(title, dialog.id)) return;
    await xdotool('windowfocus', '--sync', String(dialog.id));
    await press();
    try {
      await until(`the dialog "${title}" to close`, () => !isOpen(title, dialog.id), { timeout: wait, every: 150 });
      return;
    } catch { /* pressed again below */ }
  }
  throw new Error(`the dialog "${title}" stayed open after ${attempts} attempts`);
}

// Types a path into the dialog's location field and accepts it.
export async function choose(title, file) {
  await driveUntilGone(title, async () => {
    await xdotool('key', 'ctrl+l');
    await sleep(300);
    await xdotool('key', 'ctrl+a');
    await xdotool('type', '--delay', '5', file);
    await sleep(300);
    await xdotool('key', 'Return');
  });
}

export async function cancel(title) {
  await driveUntilGone(title, () => xdotool('key', 'Escape'));
}

// Closes every dialog this file's tests opened that is still shown; for after hooks, so
// that one failed test stays one failure instead of blocking the calls of the rest.
export async function closeOpenDialogs() {
  for (const title of opened) {
    for (const w of visibleWindows(`^${title}$`)) {
      for (let i = 0; i < 5 && isOpen(title, w.id); i += 1) {
        await xdotool('windowfocus', '--sync', String(w.id));
        await xdotool('key', 'Escape');
        await sleep(500);
      }
    }
  }
}
