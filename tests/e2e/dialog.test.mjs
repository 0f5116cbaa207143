// File dialogs: modal GTK choosers; while one is open nothing reaches the program.
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, afterEach, before, test } from 'node:test';

import { sleep, startApp, until } from './lib/app.mjs';
import { cancel, choose, closeOpenDialogs, dialogWindow, outcome as callOutcome, start as startCall, xdotool } from './lib/dialogs.mjs';
import { mainShown } from './lib/ui.mjs';

let app;
before(async () => {
  app = await startApp();
  await mainShown();
});
afterEach(closeOpenDialogs);
after(async () => {
  await app?.stop();
});

const start = (name, command, args) => startCall(app, name, command, args);
const outcome = (name) => callOutcome(app, name);

test('a cancelled dialog answers null, and a call made meanwhile waits for it', async () => {
  await start('pick', 'plugin:dialog|open', { title: 'e2e-open', multiple: true });
  const dialog = await dialogWindow('e2e-open');
  await start('greet', 'greet', { name: 'Ann' });
  await sleep(1000);
  assert.equal((await outcome('greet')).settled, false, 'greet was answered while the dialog was open');
  assert.ok(dialog);
  await cancel('e2e-open');
  await until('the dialog to answer', async () => (await outcome('pick')).settled);
  assert.deepEqual(await outcome('pick'), { settled: true, ok: true, value: null });
  await until('greet to answer', async () => (await outcome('greet')).settled);
  assert.equal((await outcome('greet')).value, "Hello, Ann! You've been greeted from C++!");
});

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

// Two Escapes that reach a dialog before the program has handled the first (a busy
// machine; here the program is stopped meanwhile) close it once, and the next dialog
// shows and answers.
test('two Escapes queued at once close the dialog, and the next dialog works', async () => {
  const dir = path.join(app.home, 'twice');
  mkdirSync(dir, { recursive: true });
  const file = path.join(dir, 'Saved.mbox');
  writeFileSync(file, 'From a@b Thu Jan  1 00:00:00 2026\n\nhello\n');

  await start('twice', 'plugin:dialog|open', { title: 'e2e-twice' });
  const dialog = await dialogWindow('e2e-twice');
  await xdotool('windowfocus', '--sync', String(dialog.id));
  process.kill(app.pid, 'SIGSTOP');
  try {
    await xdotool('key', 'Escape', 'Escape');
  } finally {
    process.kill(app.pid, 'SIGCONT');
  }
  await until('the dialog to answer', async () => (await outcome('twice')).settled);
  assert.deepEqual(await outcome('twice'), { settled: true, ok: true, value: null });

  await start('next', 'plugin:dialog|open', { title: 'e2e-next', defaultPath: dir });
  await choose('e2e-next', file);
  await until('the next dialog to answer', async () => (await outcome('next')).settled);
  assert.deepEqual(await outcome('next'), { settled: true, ok: true, value: file });
  assert.doesNotMatch(readFileSync(app.log, 'utf8'), /invalid unclassed pointer|send_delete_event/);
});

