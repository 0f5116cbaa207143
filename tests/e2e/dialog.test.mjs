// File dialogs: modal GTK choosers; while one is open nothing reaches the program.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { sleep, startApp, until, visibleWindows } from './lib/app.mjs';

let app;
before(async () => {
  app = await startApp();
  await until('main to be shown', () => visibleWindows().find((w) => w.width >= 1000), { timeout: 15000 });
});
after(async () => {
  await app?.stop();
});

const xdotool = (...args) => new Promise((resolve) => spawn('xdotool', args, { stdio: 'ignore' }).on('exit', resolve));

async function dialogWindow(title) {
  return until(`the dialog "${title}"`, () => visibleWindows(`^${title}$`)[0], { timeout: 10000 });
}

// Starts a call in the page without waiting for it; settled() reads its outcome.
async function start(name, command, args) {
  await app.session.execute(`
    const [name, cmd, args] = arguments;
    window.__calls = window.__calls || {};
    const c = window.__calls[name] = { settled: false };
    window.__SHELL__.invoke(cmd, args).then((v) => Object.assign(c, { settled: true, ok: true, value: v }),
                                           (e) => Object.assign(c, { settled: true, ok: false, value: e }));`,
  [name, command, args]);
}
const outcome = (name) => app.session.execute('return window.__calls[arguments[0]];', [name]);

test('a cancelled dialog answers null, and a call made meanwhile waits for it', async () => {
  await start('pick', 'plugin:dialog|open', { title: 'e2e-open', multiple: true });
  const dialog = await dialogWindow('e2e-open');
  await start('greet', 'greet', { name: 'Ann' });
  await sleep(1000);
  assert.equal((await outcome('greet')).settled, false, 'greet was answered while the dialog was open');
  await xdotool('windowfocus', '--sync', String(dialog.id));
  await xdotool('key', '--window', String(dialog.id), 'Escape');
  await until('the dialog to answer', async () => (await outcome('pick')).settled);
  assert.deepEqual(await outcome('pick'), { settled: true, ok: true, value: null });
  await until('greet to answer', async () => (await outcome('greet')).settled);
  assert.equal((await outcome('greet')).value, "Hello, Ann! You've been greeted from C++!");
});

async function choose(title, file) {
  const dialog = await dialogWindow(title);
  await xdotool('windowfocus', '--sync', String(dialog.id));
  await xdotool('key', '--window', String(dialog.id), 'ctrl+l');
  await sleep(300);
  await xdotool('type', '--window', String(dialog.id), '--delay', '5', file);
  await sleep(300);
  await xdotool('key', '--window', String(dialog.id), 'Return');
}

test('the chosen file comes back as a path, or a list of paths when multiple', async () => {
  const dir = path.join(app.home, 'mail');
  mkdirSync(dir, { recursive: true });
  const file = path.join(dir, 'Inbox.MBOX');
  writeFileSync(file, 'From a@b Thu Jan  1 00:00:00 2026\n\nhello\n');

  await start('one', 'plugin:dialog|open', { title: 'e2e-one', defaultPath: dir,
    filters: [{ name: 'MBOX Files', extensions: ['mbox', 'mbx', 'mb', 'mailbox'] }] });
  await choose('e2e-one', file);
  await until('the dialog to answer', async () => (await outcome('one')).settled);
  assert.deepEqual(await outcome('one'), { settled: true, ok: true, value: file });

  // The program's own picker command goes through App::pick.
  await start('files', 'select_pst_files', {});
  await choose('Select MBOX Files', file);
  await until('the picker to answer', async () => (await outcome('files')).settled);
  assert.deepEqual(await outcome('files'), { settled: true, ok: true, value: [file] });
});
