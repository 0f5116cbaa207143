// The Import step in the real program: drops, a folder, a bad file, detection, a big file.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, afterEach, before, describe, test } from 'node:test';

import { makeHome, startApp, until } from './lib/app.mjs';
import { cancel, closeOpenDialogs } from './lib/dialogs.mjs';
import { buildDragSource, clickButton as click, dropFiles as dropFilesOn } from './lib/drop.mjs';
import { mboxgen } from './lib/mailboxes.mjs';
import { mainShown } from './lib/ui.mjs';

let app;
let home;
let main;
let dragTool;
let localFolders;

before(async () => {
  home = makeHome('import-home');
  // What the detection finds under the profile folder.
  mkdirSync(path.join(home, 'Documents', 'a', 'b'), { recursive: true });
  mboxgen('bulk', path.join(home, 'Documents', 'Found.mbox'), '--count', 4);
  mboxgen('bulk', path.join(home, 'Documents', 'a', 'b', 'Deep.mbx'), '--count', 2);
  // A Thunderbird profile in its hidden home: Inbox without an extension beside its index,
  // with a subfolder, and the profile's files that are no mailboxes.
  const profile = path.join(home, '.thunderbird', 'x1.default');
  localFolders = path.join(profile, 'Mail', 'Local Folders');
  mkdirSync(path.join(localFolders, 'Inbox.sbd'), { recursive: true });
  writeFileSync(path.join(home, '.thunderbird', 'profiles.ini'), '[Profile0]\nName=default\nIsRelative=1\nPath=x1.default\n');
  mboxgen('bulk', path.join(localFolders, 'Inbox'), '--count', 3);
  mboxgen('bulk', path.join(localFolders, 'Inbox.sbd', 'Work'), '--count', 7);
  for (const f of ['Inbox.msf', 'Inbox.sbd/Work.msf', 'msgFilterRules.dat']) writeFileSync(path.join(localFolders, f), 'version="9"\n');
  writeFileSync(path.join(profile, 'folderTree.json'), '{}');
  symlinkSync('127.0.0.1:+4242', path.join(profile, 'lock'));
  // A mailbox reached through a link, and a hidden folder that is no mail home.
  mkdirSync(path.join(home, 'Desktop'));
  symlinkSync(path.join(home, 'Documents', 'Found.mbox'), path.join(home, 'Desktop', 'Linked'));
  mkdirSync(path.join(home, 'Documents', '.hidden'));
  mboxgen('bulk', path.join(home, 'Documents', '.hidden', 'Hidden.mbox'), '--count', 1);
  dragTool = buildDragSource(home);

  app = await startApp({ home });
  main = await mainShown();
  await until('the Import step', () => app.session.execute('return !!document.querySelector("[data-testid=import-screen]")'));
});
afterEach(async () => {
  await closeOpenDialogs();
  await removeAll();
});
after(async () => {
  await app?.stop();
});

const rows = () => app.session.execute(`return [...document.querySelectorAll('[data-testid=imported-files] tbody tr')]
  .map((r) => ({ status: r.dataset.status, cells: [...r.cells].map((c) => c.innerText.trim()) }));`);

const clickButton = (text) => click(app, text);

const buttonEnabled = (text) => app.session.execute(`
  const b = [...document.querySelectorAll('button')].find((e) => e.textContent.trim() === arguments[0]);
  return b ? !b.disabled : null;`, [text]);

async function readyRows(count, timeout = 20000) {
  return until(`${count} rows to settle`, async () => {
    const r = await rows();
    return r.length === count && r.every((x) => x.status !== 'validating') ? r : null;
  }, { timeout });
}

const dropFiles = (files) => dropFilesOn(dragTool, main, files);

async function removeAll() {
  if ((await rows()).length === 0) return;
  await clickButton('Remove All');
  await until('the list to empty', async () => (await rows()).length === 0);
}

describe('the Import step', () => {
  test('opens empty, with Next disabled', async () => {
    assert.equal(await buttonEnabled('Next'), false);
    assert.equal(await buttonEnabled('Previous'), false);
    const empty = await app.session.execute('return document.querySelector("[data-testid=empty-state]")?.textContent');
    assert.match(empty, /No MBOX files imported yet/);
    await app.screenshot('import-empty');
  });

  test('three dropped mailboxes are validated and shown ready with their sizes and folders; Next enables', async () => {
    // Directly in the home folder, where the page may read their sizes.
    const dir = home;
    const files = ['One.mbox', 'Two.MBOX', 'Three.mbx'].map((n) => path.join(dir, n));
    files.forEach((f, i) => mboxgen('bulk', f, '--count', 3 + i));
    // A file of another type in the same drop is passed over.
    const other = path.join(dir, 'notes.txt');
    execFileSync('sh', ['-c', `echo hi > '${other}'`]);
    await dropFiles([...files, other]);
    const r = await readyRows(3);
    assert.deepEqual(r.map((x) => [x.status, x.cells[0].split('\n')[0], x.cells[1], x.cells[3]]), [
      ['ready', 'One.mbox', 'Ready', '1'],
      ['ready', 'Two.MBOX', 'Ready', '1'],
      ['ready', 'Three.mbx', 'Ready', '1'],
    ]);
    assert.ok(r.every((x) => / (Bytes|KB)$/.test(x.cells[2])), JSON.stringify(r));
    assert.equal(await buttonEnabled('Next'), true);
    const title = await app.session.execute('return document.body.innerText');
    assert.match(title, /Imported Files \(3\)/);
    await app.screenshot('import-dropped');
    await removeAll();
  });

  test('Linux mailboxes without an extension are taken by their From_ line; a folder and other files are passed over', async () => {
    const mail = path.join(home, 'Mail');
    mkdirSync(mail, { recursive: true });
    const spool = path.join(home, 'mbox');
    const inbox = path.join(mail, 'inbox');
    mboxgen('bulk', spool, '--count', 2);
    mboxgen('bulk', inbox, '--count', 4);
    const notes = path.join(home, 'notes');
    writeFileSync(notes, 'Shopping list\nmilk\n');
    await dropFiles([spool, mail, notes, inbox]);
    const r = await readyRows(2);
    assert.deepEqual(r.map((x) => [x.status, x.cells[0].split('\n')[0]]), [
      ['ready', 'mbox'],
      ['ready', 'inbox'],
    ]);
    await app.screenshot('import-linux-mailboxes');
    // The folder and the note were passed over without a word.
    assert.doesNotMatch(await app.session.execute('return document.body.innerText'), /notes|not a mailbox/);
    await removeAll();
    rmSync(mail, { recursive: true });
    rmSync(spool);
    rmSync(notes);
  });

  test('a file the engine cannot open shows its error and can be removed', async () => {
    // Bytes that are no mailbox: the engine refuses the file.
    const bad = path.join(home, 'Broken.mbox');
    writeFileSync(bad, Buffer.from([0x7f, 0x45, 0x4c, 0x46, 0, 1, 2, 3, 0, 0, 0xff, 0xfe, 0, 0]));
    await dropFiles([bad]);
    const [row] = await readyRows(1);
    assert.equal(row.status, 'error');
    assert.equal(row.cells[1], 'Error');
    assert.ok(row.cells[0].split('\n').length >= 2, 'the failure stands under the name');
    assert.equal(await buttonEnabled('Next'), false);
    await app.screenshot('import-error');
    await app.session.execute('document.querySelector("[data-testid=imported-files] button[aria-label=Remove]").click()');
    await until('the row to go', async () => (await rows()).length === 0);
    rmSync(bad);
  });

  test('"Add Folder" opens the folder dialog; cancelling it adds nothing and says nothing', async () => {
    assert.equal(await clickButton('Add Folder'), true);
    await until('the buttons to read Processing...', () => app.session.execute(
      `return [...document.querySelectorAll('button')].filter((b) => b.textContent.trim() === 'Processing...' && b.disabled).length === 2`));
    await cancel('Select Folder');
    await until('the buttons to come back', async () => (await buttonEnabled('Add Folder')) === true);
    assert.deepEqual(await rows(), []);
  });

  test('detection lists the made-up profile\'s mailboxes and imports the selected ones', async () => {
    // The automatic run has long finished: the badge counts what it found.
    const badge = await until('the found badge', () =>
      app.session.execute('return document.querySelector("[data-testid=found-badge]")?.innerText'));
    assert.equal(badge, '4 file found');
    await app.session.execute(`[...document.querySelectorAll('label')].find((l) => l.innerText.includes('Detect Configured')).querySelector('input').click()`);
    const found = await until('the found list', () => app.session.execute(`
      const rows = [...document.querySelectorAll('[data-testid=found-list] tbody tr')];
      return rows.length ? rows.map((r) => r.cells[1].innerText) : null;`));
    assert.deepEqual([...found].sort(), ['Deep.mbx', 'Found.mbox', 'Inbox', 'Linked']);
    await app.screenshot('import-detection');
    await clickButton('Select All');
    await clickButton('Import Selected Files (4)');
    const r = await readyRows(4);
    assert.deepEqual(r.map((x) => x.cells[0].split('\n')[0]).sort(), ['Deep.mbx', 'Found.mbox', 'Inbox', 'Linked']);
    assert.ok(r.every((x) => x.status === 'ready'), JSON.stringify(r));
    await app.screenshot('import-detection-imported');
    await app.session.execute(`[...document.querySelectorAll('label')].find((l) => l.innerText.includes('Manual Import')).querySelector('input').click()`);
    await removeAll();
  });

  test('the folder scan of a Thunderbird profile\'s local folders gives its mailbox, whose tree holds its subfolder', async () => {
    // What "Add Folder" runs on the chosen folder.
    const scan = await app.invoke('scan_folder_for_pst_files', { folderPath: localFolders });
    assert.equal(scan.ok, true, JSON.stringify(scan));
    assert.deepEqual(scan.value.map((f) => f.name), ['Inbox']);
    const tree = await app.invoke('pst_explore', { pstFilePath: scan.value[0].path });
    assert.equal(tree.ok, true, JSON.stringify(tree));
    const [root] = tree.value.Folders;
    assert.deepEqual([root.DisplayName, root.ContentCount], ['Inbox', 3]);
    assert.deepEqual(root.SubFolders.map((f) => [f.DisplayName, f.ContentCount]), [['Work', 7]]);
  });

  test('a mailbox of 1 GiB validates while the page keeps answering', async () => {
    const big = path.join(home, 'Big.mbox');
    const size = Number(process.env.RADEVODAD_E2E_BIG_BYTES || 1024 * 1024 * 1024);
    mboxgen('bulk', big, '--count', Math.ceil(size / 4096), '--size', 4096);
    await dropFiles([big]);
    // The page answers every poll while the engine reads the file.
    const [row] = await readyRows(1, 120000);
    assert.equal(row.status, 'ready', JSON.stringify(row));
    assert.equal((await app.invoke('greet', { name: 'Ann' })).ok, true);
    await removeAll();
    rmSync(big);
  });
});
