// Mailboxes through the real program: pickers, detection, exploring, folder extraction,
// attachments, pause and cancel.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, afterEach, before, describe, test } from 'node:test';

import { PROGRAM, alive, makeHome, startApp, until, visibleWindows } from './lib/app.mjs';
import { cancel, choose, closeOpenDialogs, settled, start } from './lib/dialogs.mjs';
import { GatedEngine } from './lib/gated_engine.mjs';

const MBOXGEN = path.join(path.dirname(PROGRAM), 'mboxgen');
const mboxgen = (...args) => execFileSync(MBOXGEN, args, { stdio: 'ignore' });

let app;
let home;
// Holds the extraction that is cancelled, so the cancel finds it running.
let gated;
before(async () => {
  home = makeHome('mailbox-home');
  // Mailboxes the detection finds: one directly in Documents, one two levels below.
  mkdirSync(path.join(home, 'Documents', 'a', 'b'), { recursive: true });
  mboxgen('bulk', path.join(home, 'Documents', 'Found.mbox'), '--count', '3');
  mboxgen('bulk', path.join(home, 'Documents', 'a', 'b', 'Deep.mbx'), '--count', '2');
  gated = new GatedEngine(makeHome('mailbox-engine'));
  app = await startApp({ home, program: gated.program, env: gated.env });
  await until('main to be shown', () => visibleWindows().find((w) => w.width >= 1000), { timeout: 15000 });
});
afterEach(closeOpenDialogs);
after(async () => {
  await app?.stop();
});

describe('discovery', () => {
  test('detection finds the mailboxes under the profile folder, with events', async () => {
    await app.listen('detect-progress');
    await app.listen('detect-item');
    await app.invoke('clear_pst_cache');
    const r = await app.invoke('detect_outlook_pst_files', { detectionId: 'e2e-1', window: 'ignored' });
    assert.equal(r.ok, true, JSON.stringify(r));
    const paths = r.value.map((f) => f.path).sort();
    assert.deepEqual(paths, [path.join(home, 'Documents', 'Found.mbox'),
      path.join(home, 'Documents', 'a', 'b', 'Deep.mbx')].sort());
    // The records keep their declared key order (read in the page: WebDriver's own
    // serialisation does not keep it).
    const keys = await app.run(`async (shell) => Object.keys((await shell.invoke('detect_outlook_pst_files', { detectionId: 'e2e-keys' }))[0])`);
    assert.deepEqual(keys, { ok: true, value: ['name', 'path', 'size', 'last_modified'] });
    // The page's own detection at start-up may send its events meanwhile.
    const ours = async (id) => (await app.events('detect-item')).filter((e) => e.payload.detectionId === id);
    const items = await until('the detection\'s items', async () => {
      const list = await ours('e2e-1');
      return list.length >= 2 ? list : null;
    });
    assert.deepEqual(items.map((e) => e.payload.item.path).sort(), paths);
    const progress = await app.events('detect-progress');
    assert.ok(progress.filter((e) => e.payload.detectionId === 'e2e-1').length >= 8, JSON.stringify(progress.slice(0, 3)));
    assert.ok(progress.every((e) => typeof e.payload.detectionId === 'string'));

    // Within five minutes the stored answer comes back without events.
    const again = await app.invoke('detect_outlook_pst_files', { detectionId: 'e2e-2' });
    assert.deepEqual(again, r);
    assert.equal((await ours('e2e-2')).length, 0);
  });

  test('a folder scan lists .mbox files only', async () => {
    const r = await app.invoke('scan_folder_for_pst_files', { folderPath: path.join(home, 'Documents') });
    assert.deepEqual(r.value.map((f) => f.name), ['Found.mbox']);
  });

  test('the file picker answers the chosen path, [] when cancelled', async () => {
    const file = path.join(home, 'Documents', 'Found.mbox');
    await start(app, 'files', 'select_pst_files', {});
    await choose('Select MBOX Files', file);
    assert.deepEqual(await settled(app, 'files'), { settled: true, ok: true, value: [file] });

    await start(app, 'none', 'select_pst_files', {});
    await cancel('Select MBOX Files');
    assert.deepEqual(await settled(app, 'none'), { settled: true, ok: true, value: [] });

    await start(app, 'folder', 'select_pst_folder', {});
    await cancel('Select MBOX Folder');
    assert.deepEqual(await settled(app, 'folder'), { settled: true, ok: true, value: '' });
  });
});

describe('a mailbox with subfolders', () => {
  let root;
  before(() => {
    const dir = path.join(home, 'tree');
    mkdirSync(dir, { recursive: true });
    root = path.join(dir, 'Inbox.mbox');
    mboxgen('tree', root, '--count', '7');
  });

  test('explore answers the tree with exact counts', async () => {
    const r = await app.invoke('pst_explore', { pstFilePath: root });
    assert.equal(r.ok, true, JSON.stringify(r));
    const [top] = r.value.Folders;
    assert.equal(top.ContentCount, 7);
    assert.equal(top.HasSubFolders, true);
    const counts = {};
    const walk = (f) => { counts[f.DisplayName] = f.ContentCount; f.SubFolders.forEach(walk); };
    r.value.Folders.forEach(walk);
    assert.ok(Object.keys(counts).length > 1, JSON.stringify(counts));
    // Ids are stable: a second explore gives the same tree.
    assert.deepEqual(await app.invoke('pst_explore', { pstFilePath: root }), r);
  });

  test('folder extraction streams every message and answers them all', async () => {
    await app.listen('extract-started');
    await app.listen('extract-item');
    const tree = (await app.invoke('pst_explore', { pstFilePath: root })).value;
    const r = await app.invoke('pst_extract_folder', { pstFilePath: root, folderId: tree.Folders[0].Id });
    assert.equal(r.ok, true, JSON.stringify(r));
    assert.equal(r.value.Messages.length, 7);
    const [started] = await app.waitForEvent('extract-started');
    assert.match(started.payload.extractionId, /^extract_\d+$/);
    const items = await app.waitForEvent('extract-item', { count: 7 });
    assert.deepEqual(items.map((e) => e.payload.item.Id), r.value.Messages.map((m) => m.Id));
  });
});

describe('attachments, pause and cancel', () => {
  test('an attachment comes back whole', async () => {
    const file = path.join(home, 'attach.mbox');
    mboxgen('bulk', file, '--count', '4', '--attachment-every', '1');
    const tree = (await app.invoke('pst_explore', { pstFilePath: file })).value;
    const list = (await app.invoke('pst_extract_folder', { pstFilePath: file, folderId: tree.Folders[0].Id })).value;
    const message = list.Messages.find((m) => m.HasAttachments);
    assert.ok(message, 'a message with an attachment');
    const r = await app.invoke('pst_extract_attachment', { pstFilePath: file, messageId: message.Id, attachmentIndex: 0 });
    assert.equal(r.ok, true, JSON.stringify(r));
    assert.equal(Buffer.from(r.value.Content, 'base64').length, message.Attachments[0].Size);
    assert.equal(r.value.FileName, message.Attachments[0].FileName);
    const beyond = await app.invoke('pst_extract_attachment', { pstFilePath: file, messageId: message.Id, attachmentIndex: 99 });
    assert.equal(typeof beyond.value.error, 'string');
  });

  test('pause and resume answer their texts', async () => {
    const id = { conversionId: 'conv_e2e' };
    assert.deepEqual(await app.invoke('pst_pause', id), { ok: true, value: 'Conversion paused' });
    assert.deepEqual(await app.invoke('pst_resume', id), { ok: true, value: 'Conversion resumed' });
    assert.deepEqual(await app.invoke('pst_resume', id), { ok: true, value: 'Conversion was not paused' });
    assert.deepEqual(await app.invoke('pst_cancel', id), { ok: false, value: 'No active operation found for the given ID' });
  });

  test('cancel ends a running extraction, whose call then answers', async () => {
    const file = path.join(home, 'big.mbox');
    mboxgen('bulk', file, '--count', '200000', '--size', '400');
    await app.listen('extract-started');
    const already = (await app.events('extract-started')).length;
    gated.hold(1, 'extract');
    await start(app, 'big', 'pst_extract_folder', { pstFilePath: file, folderId: 'root' });
    const started = await app.waitForEvent('extract-started', { count: already + 1, timeout: 20000 });
    await gated.waitHeld();
    const engine = gated.enginePid();
    const { extractionId } = started[started.length - 1].payload;
    assert.deepEqual(await app.invoke('pst_cancel', { conversionId: extractionId }), { ok: true, value: 'Operation cancelled' });
    await until('the engine to end', () => !alive(engine), { timeout: 30000 });
    gated.release();
    const done = await settled(app, 'big', 30000);
    assert.equal(done.ok, true);
    assert.equal(typeof done.value.error, 'string');
  });
});
