// The Convert step in the real program: formats, merge, pause, resume, cancel, and the
// resume offer after the engine was killed.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readdirSync, readFileSync, statSync } from 'node:fs';
import path from 'node:path';
import { after, afterEach, before, describe, test } from 'node:test';

import { alive, makeHome, sleep, startApp, until } from './lib/app.mjs';
import { buildDragSource, clickButton, dropOnImport, nextToConvert } from './lib/drop.mjs';
import { filesUnder } from './lib/files.mjs';
import { GatedEngine } from './lib/gated_engine.mjs';
import { mboxgen } from './lib/mailboxes.mjs';
import { mainShown, shownWhole } from './lib/ui.mjs';

let app;
let home;
let main;
let tool;
let out;
// Holds conversions where the tests need them held.
let gated;

const click = (text) => clickButton(app, text);
const text = () => app.session.execute('return document.body.textContent');
const chooseFormat = (name) => app.session.execute(`
  const card = [...document.querySelectorAll('[data-testid=format-cards] label')].find((l) => l.textContent.trim() === arguments[0]);
  card.click();`, [name]);
const progressCount = () => app.session.execute('return document.querySelector("[data-testid=progress-count]")?.textContent ?? null');
const results = () => app.session.execute(`const r = document.querySelector('[data-testid=results]'); return r ? r.innerText : null;`);
const errorBox = () => app.session.execute(`return document.querySelector('[data-testid=error-box]')?.textContent ?? null;`);

async function toImport() {
  await until('the Import step', async () => {
    if (await app.session.execute('return !!document.querySelector("[data-testid=import-screen]")')) return true;
    await click('Previous');
    return false;
  }, { timeout: 30000, every: 500 });
}


async function runAndWaitResults(button, timeout = 120000) {
  assert.equal(await click(button), true, `no button ${button}`);
  return until('the results', results, { timeout });
}

before(async () => {
  home = makeHome('convert-home');
  tool = buildDragSource(home);
  mboxgen('bulk', path.join(home, 'A.mbox'), '--count', 12, '--attachment-every', 4);
  mboxgen('bulk', path.join(home, 'B.mbox'), '--count', 8);
  mboxgen('bulk', path.join(home, 'C.mbox'), '--count', 5);
  mboxgen('bulk', path.join(home, 'Big.mbox'), '--count', 1500);
  mboxgen('tree', path.join(home, 'Archives.mbox'), '--count', 3);
  gated = new GatedEngine(makeHome('convert-engine'));
  app = await startApp({ home, program: gated.program, env: gated.env });
  main = await mainShown();
  out = path.join(home, 'Desktop', 'mbox-export');
  await until('the default output folder', () => statSync(out, { throwIfNoEntry: false })?.isDirectory());
});
after(async () => {
  await app?.stop();
});

describe('the Convert step', () => {
  // A test that failed while its run was held lets the run go, so the next test does not
  // wait behind it.
  afterEach(() => gated.release());

  test('two mailboxes converted to EML, then to PDF, write their files and show the counts', async () => {
    await dropOnImport(app, tool, main, [path.join(home, 'A.mbox'), path.join(home, 'B.mbox')]);
    await nextToConvert(app);
    assert.match(await text(), /Selected Files \(2\)/);
    await chooseFormat('EML');
    await app.screenshot('convert-ready');
    const r = await runAndWaitResults('Export All Files');
    assert.match(r, /Conversion Completed/);
    assert.match(r, /A\.mbox/);
    assert.match(r, /B\.mbox/);
    // The results are brought into view, below the options as they are.
    await until('the results in view', () => shownWhole(app, 'results'));
    const emls = filesUnder(out, '.eml');
    assert.equal(emls.length, 20, emls.join('\n'));
    assert.ok(emls.every((f) => /^(From|Return-Path|Received|Message-ID|Date|Subject|To|MIME)/im.test(readFileSync(f, 'utf8'))));
    await app.screenshot('convert-eml-done');

    // Every other available format: the files on disk and the counts shown.
    const expected = { EMLX: ['.emlx', 20], CSV: ['.csv', 2], HTML: ['.html', 20], MSG: ['.msg', 20], PDF: ['.pdf', 20], PST: ['.pst', 2] };
    for (const [format, [ext, count]] of Object.entries(expected)) {
      await click('Convert More Files');
      await chooseFormat(format);
      const shown = await runAndWaitResults('Export All Files');
      assert.match(shown, /Conversion Completed/, format);
      const made = filesUnder(out, ext);
      assert.equal(made.length, count, `${format}: ${made.join(', ')}`);
      if (format === 'PDF') {
        assert.ok(made.every((f) => readFileSync(f).subarray(0, 5).toString() === '%PDF-'));
        // "Include attachments" is ticked: the attachments travel inside the PDFs.
        const embedded = made.map((f) => parseInt(execFileSync('pdfdetach', ['-list', f], { encoding: 'utf8' }), 10));
        assert.equal(embedded.reduce((a, b) => a + b, 0), 3, embedded.join(' '));
      }
      if (format === 'HTML') assert.ok(made.every((f) => !/<script/i.test(readFileSync(f, 'utf8'))));
    }
    await click('Convert More Files');
  });

  test('three MBOX files with the MBOX format are merged into one', async () => {
    await toImport();
    await dropOnImport(app, tool, main, ['A.mbox', 'B.mbox', 'C.mbox'].map((n) => path.join(home, n)));
    await nextToConvert(app);
    await chooseFormat('MBOX');
    // A merge joins the files as they are: the options and the date filter are not offered.
    const offered = await app.session.execute(`
      const input = (label) => [...document.querySelectorAll('label')].find((l) => l.textContent.trim() === label)?.querySelector('input');
      return {
        notice: document.querySelector('[data-testid=merge-options-notice]')?.textContent ?? null,
        disabled: ['Remove duplicate messages', 'Include attachments', 'Apply Date Filters'].map((l) => input(l)?.disabled ?? null),
      };`);
    assert.deepEqual(offered, {
      notice: 'A merge joins the MBOX files as they are: the conversion options and the date filter do not apply to it.',
      disabled: [true, true, true],
    });
    await app.screenshot('convert-merge-options');
    const r = await runAndWaitResults('Export All Files');
    assert.match(r, /Successfully merged MBOX files/);
    const merged = readdirSync(out).filter((n) => /^merged_.*\.mbox$/.test(n));
    assert.equal(merged.length, 1);
    const explored = await app.invoke('pst_explore', { pstFilePath: path.join(out, merged[0]) });
    assert.equal(explored.value.TotalMessages, 25, JSON.stringify(explored));
    await app.screenshot('convert-merged');
    await click('Convert More Files');
  });

  test('a mailbox with subfolders exported to MBOX keeps a file per folder, in the folder tree', async () => {
    await toImport();
    await dropOnImport(app, tool, main, [path.join(home, 'Archives.mbox')]);
    await nextToConvert(app);
    await chooseFormat('MBOX');
    const r = await runAndWaitResults('Export File');
    assert.match(r, /Conversion Completed/);
    // Python's mailbox module reads every file back with its own folder's messages.
    const counts = JSON.parse(execFileSync('python3', ['-c', `
import json, mailbox, os, sys
root = sys.argv[1]
found = {}
for d, _, files in os.walk(root):
    for f in files:
        p = os.path.join(d, f)
        rel = os.path.relpath(p, root)
        if rel == 'Archives.mbox' or rel.startswith('Archives/'):
            found[rel] = len(mailbox.mbox(p, create=False))
print(json.dumps(found))`, out], { encoding: 'utf8' }));
    assert.deepEqual(counts, { 'Archives.mbox': 3, 'Archives/Inbox.mbox': 3, 'Archives/Inbox/Work.mbox': 3,
      'Archives/Inbox/Family.mbox': 1, 'Archives/Sent.mbox': 2 });
    await app.screenshot('convert-mbox-tree');
    await click('Convert More Files');
  });

  test('pause holds the run, resume finishes it, cancel stops the next one', async () => {
    await toImport();
    await dropOnImport(app, tool, main, [path.join(home, 'Big.mbox')]);
    await nextToConvert(app);
    await chooseFormat('HTML');
    const htmlBefore = filesUnder(out, '.html').length;
    // Held at its first message until it has been asked to pause.
    gated.hold(1);
    await click('Export File');
    await gated.waitHeld();
    // The held engine has reported where it stands: the run's own count is shown.
    await until('the count of the run', async () => / of 1500\b/.test((await progressCount()) ?? ''), { timeout: 30000 });
    await click('Pause');
    await until('Resume to show', async () => /Resume/.test(await text()));
    gated.release();
    const held = await gated.waitPaused();
    assert.ok(held < 1500, `paused at ${held}`);
    await until(`the count of the pause (${held})`, async () => (await progressCount())?.startsWith(`${held} of`), { timeout: 30000 });
    const filesHeld = filesUnder(out, '.html').length;
    // Held: nothing moves while the pause lasts.
    await sleep(1500);
    assert.ok((await progressCount()).startsWith(`${held} of`));
    assert.equal(filesUnder(out, '.html').length, filesHeld);
    await app.screenshot('convert-paused');
    await click('Resume');
    const r = await until('the results', results, { timeout: 120000 });
    assert.match(r, /Conversion Completed/);
    assert.equal(filesUnder(out, '.html').length - htmlBefore, 1500);

    await click('Convert More Files');
    // Held at its first message, so the cancel comes part-way.
    await chooseFormat('PDF');
    gated.hold(1);
    await click('Export File');
    await gated.waitHeld();
    const engine = gated.enginePid();
    // The held engine has reported where it stands: the run's own count is shown.
    await until('the count of the run', async () => / of 1500\b/.test((await progressCount()) ?? ''), { timeout: 30000 });
    await click('Cancel');
    await until('the cancelled state', async () => (await errorBox()) === 'Conversion cancelled by user', { timeout: 30000 });
    await until('the engine to end', () => !alive(engine), { timeout: 30000 });
    gated.release();
    assert.equal(await results(), null);
    assert.ok(filesUnder(out, '.pdf').length < 20 + 1500, 'the cancelled run stopped part-way');
    await app.screenshot('convert-cancelled');
    await click('Convert More Files');
  });

  test('a conversion stopped by killing the engine is offered for resume and resumes without duplicates', async () => {
    await click('Convert More Files');
    await chooseFormat('PDF');
    const before = new Set(filesUnder(out, '.pdf'));
    // Killed once 50 messages are done, while it is held there.
    gated.hold(50);
    await click('Export File');
    await gated.waitHeld();
    const engine = gated.enginePid();
    process.kill(engine, 'SIGKILL');
    await until('the engine to end', () => !alive(engine), { timeout: 30000 });
    gated.release();
    await until('the run to end', async () => !(await progressCount()), { timeout: 30000 });
    // Shown again, the screen asks for a checkpoint of the first ready file.
    await click('Previous');
    await until('the Explorer step', async () => click('Next'), { timeout: 10000 });
    await until('the resume offer', async () => /Resume Conversion/.test(await text()), { timeout: 10000 });
    await app.screenshot('convert-resume-offer');
    const r = await runAndWaitResults('Resume Conversion');
    assert.match(r, /Conversion Completed/);
    const made = filesUnder(out, '.pdf').filter((f) => !before.has(f));
    assert.equal(made.length, 1500, `${made.length} PDF files for 1500 messages`);
  });
});
