// Driving the program's modal GTK file dialogs, and calls that stay pending meanwhile.
import { spawn } from 'node:child_process';

import { sleep, until, visibleWindows } from './app.mjs';

export const xdotool = (...args) =>
  new Promise((resolve) => spawn('xdotool', args, { stdio: 'ignore' }).on('exit', resolve));

export async function dialogWindow(title) {
  return until(`the dialog "${title}"`, () => visibleWindows(`^${title}$`)[0], { timeout: 10000 });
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

// Types a path into the dialog's location field and accepts it.
export async function choose(title, file) {
  const dialog = await dialogWindow(title);
  await xdotool('windowfocus', '--sync', String(dialog.id));
  await xdotool('key', '--window', String(dialog.id), 'ctrl+l');
  await sleep(300);
  await xdotool('type', '--window', String(dialog.id), '--delay', '5', file);
  await sleep(300);
  await xdotool('key', '--window', String(dialog.id), 'Return');
}

export async function cancel(title) {
  const dialog = await dialogWindow(title);
  await xdotool('windowfocus', '--sync', String(dialog.id));
  await xdotool('key', '--window', String(dialog.id), 'Escape');
}
