// Cancel and Pause of a run of several files, Cancel during a merge, a close while a
// conversion runs, and a folder that cannot be read, through the real program copied beside an engine wrapper that holds each
// conversion and merge at its start until the test lets it go: the gap between two files
// is certain.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync, readFileSync, renameSync, statSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { PROGRAM, makeHome, startApp, until } from './lib/app.mjs';
import { buildDragSource, clickButton, dropOnImport, nextToConvert } from './lib/drop.mjs';
import { filesUnder } from './lib/files.mjs';
import { programBeside } from './lib/gated_engine.mjs';
import { mboxgen } from './lib/mailboxes.mjs';
import { processes } from './lib/processes.mjs';
import { mainShown } from './lib/ui.mjs';

const ENGINE = path.join(path.dirname(PROGRAM), 'tamloEngine.exe');
const COUNTS = { 'A.mbox': 12, 'B.mbox': 8, 'C.mbox': 5 };

let app;
let home;
let main;
let tool;
let out;
let gates;
let wrapper;

// How many conversions of this mailbox the wrapper has been asked for.
const runs = (name) => {
  const file = path.join(gates, `runs-${name}`);
  return existsSync(file) ? readFileSync(file, 'utf8').split('\n').filter(Boolean).length : 0;
};
const open = (name) => writeFileSync(path.join(gates, `go-${name}`), '');
const closeGates = () => {
  for (const n of readdirSync(gates)) if (n.startsWith('go-')) execFileSync('rm', ['-f', path.join(gates, n)]);
};

// Processes of the program's that are conversions: the wrapper still waiting or the engine.
const conversionsRunning = () => processes()
  .filter(({ argv }) => (argv.includes('convert') || argv.includes('merge')) && argv.some((a) => a === wrapper || a === ENGINE))
  .map((p) => p.pid);

const click = (label) => clickButton(app, label);
const text = () => app.session.execute('return document.body.textContent');
const chooseFormat = (name) => app.session.execute(`
  const card = [...document.querySelectorAll('[data-testid=format-cards] label')].find((l) => l.textContent.trim() === arguments[0]);
  card.click();`, [name]);
const results = () => app.session.execute(`const r = document.querySelector('[data-testid=results]'); return r ? r.innerText : null;`);
const errorBox = () => app.session.execute(`return document.querySelector('[data-testid=error-box]')?.textContent ?? null;`);
const startEnabled = () => app.session.execute(`
  const b = [...document.querySelectorAll('button')].find((x) => x.textContent.trim() === 'Export All Files');
  return !!b && !b.disabled;`);

before(async () => {
  home = makeHome('controls-home');
  tool = buildDragSource(home);
  for (const [name, count] of Object.entries(COUNTS)) mboxgen('bulk', path.join(home, name), '--count', count);
  gates = path.join(home, 'gates');
  mkdirSync(gates);
  const copy = programBeside(path.join(home, 'bin'), `#!/bin/sh
# A conversion is counted, then waits for its mailbox's go-file before the real engine
# takes its place (same process, so ending it ends the conversion). A merge waits too.
if [ "$1" = convert ]; then
  name=$(basename "$2")
  echo run >> '${gates}'/"runs-$name"
  while [ ! -e '${gates}'/"go-$name" ]; do sleep 0.05; done
fi
if [ "$1" = merge ]; then
  echo run >> '${gates}'/runs-merge
  while [ ! -e '${gates}'/go-merge ]; do sleep 0.05; done
fi
exec '${ENGINE}' "$@"
`);
  wrapper = copy.engine;
  app = await startApp({ home, program: copy.program });
  main = await mainShown();
  out = path.join(home, 'Desktop', 'mbox-export');
  await until('the default output folder', () => statSync(out, { throwIfNoEntry: false })?.isDirectory());
  await dropOnImport(app, tool, main, Object.keys(COUNTS).map((n) => path.join(home, n)));
  await nextToConvert(app);
  await chooseFormat('EML');
  await app.listen('convert-started');
  await app.listen('convert-progress');
});
after(async () => {
  for (const name of [...Object.keys(COUNTS), 'merge']) open(name);
  await app?.stop();
});

describe('a run of three mailboxes', () => {
  test('Cancel in the gap after the first file: no further file is written and no engine runs', async () => {
    closeGates();
    open('A.mbox');
    const before = filesUnder(out, '.eml').length;
    assert.equal(await click('Export All Files'), true);
    // B's conversion is asked for only once A's has ended; it waits at its start.
    await until('the second file to be asked for', () => runs('B.mbox') === 1, { timeout: 60000 });
    assert.equal(filesUnder(out, '.eml').length - before, COUNTS['A.mbox']);
    await click('Cancel');
    await until('the cancelled state', async () => (await errorBox()) === 'Conversion cancelled by user');
    await until('no conversion to run', () => conversionsRunning().length === 0, { timeout: 15000 });
    // Let every held file go: nothing is left to take the gate.
    open('B.mbox');
    open('C.mbox');
    await until('the start to be offered again', startEnabled, { timeout: 15000 });
    await app.screenshot('controls-cancelled-between-files');
    assert.equal(runs('B.mbox'), 1);
    assert.equal(runs('C.mbox'), 0);
    assert.deepEqual(conversionsRunning(), []);
    assert.equal(filesUnder(out, '.eml').length - before, COUNTS['A.mbox']);
    assert.equal(await results(), null);
    await click('Convert More Files');
  });

  test('Pause in the gap holds the next file; Resume finishes every file exactly once', async () => {
    closeGates();
    open('A.mbox');
    const before = filesUnder(out, '.eml').length;
    const runsBefore = Object.fromEntries(Object.keys(COUNTS).map((n) => [n, runs(n)]));
    const started = (await app.events('convert-started')).length;
    assert.equal(await click('Export All Files'), true);
    await until('the second file to be asked for', () => runs('B.mbox') === runsBefore['B.mbox'] + 1, { timeout: 60000 });
    await click('Pause');
    await until('Resume to show', async () => /Resume/.test(await text()));
    const events = await app.waitForEvent('convert-started', { count: started + 2, timeout: 15000 });
    const second = events[started + 1].payload.conversionId;
    // B's engine starts now and holds before its first message.
    open('B.mbox');
    open('C.mbox');
    await until('the second file to report its pause', async () =>
      (await app.events('convert-progress')).some((e) => e.payload.conversionId === second && e.payload.message === 'Paused'), { timeout: 30000 });
    assert.equal(filesUnder(out, '.eml').length - before, COUNTS['A.mbox']);
    assert.match(await text(), /Resume/);
    await app.screenshot('controls-paused-between-files');
    await click('Resume');
    const shown = await until('the results', results, { timeout: 120000 });
    assert.match(shown, /Conversion Completed/);
    for (const name of Object.keys(COUNTS)) {
      assert.match(shown, new RegExp(name.replace('.', '\\.')));
      assert.equal(runs(name), runsBefore[name] + 1, name);
    }
    assert.equal(filesUnder(out, '.eml').length - before, COUNTS['A.mbox'] + COUNTS['B.mbox'] + COUNTS['C.mbox']);
    assert.doesNotMatch(await text(), /Failed to (pause|resume)/);
    await click('Convert More Files');
  });
});

describe('a merge', () => {
  // A merge has no id: Cancel names the visit's latest conversion, long ended, whose
  // refusal is shown while the merge goes on to its result.
  test('Cancel during it, after earlier conversions, is refused and the merge finishes', async () => {
    closeGates();
    await chooseFormat('MBOX');
    const merged = () => readdirSync(out).filter((n) => /^merged_.*\.mbox$/.test(n));
    const before = merged().length;
    assert.equal(await click('Export All Files'), true);
    await until('the merge to be under way', () => runs('merge') === 1, { timeout: 30000 });
    // The progress block offers Pause and Cancel, also for a merge.
    assert.match(await text(), /0 of 100PauseCancel/);
    await click('Cancel');
    await until('the refusal', async () =>
      (await errorBox()) === 'Failed to cancel conversion: No active operation found for the given ID', { timeout: 15000 });
    assert.equal(conversionsRunning().length > 0, true, 'the merge goes on');
    await app.screenshot('controls-merge-cancel-refused');
    open('merge');
    const shown = await until('the results', results, { timeout: 60000 });
    assert.match(shown, /Successfully merged MBOX files/);
    assert.equal(merged().length, before + 1);
    await click('Convert More Files');
    await chooseFormat('EML');
  });
});

describe('the Explorer', () => {
  test('a folder whose file was moved away shows why it could not be read, and reads it again', async () => {
    for (let i = 0; i < 2; i++) await click('Previous');
    const file = path.join(home, 'A.mbox');
    const away = path.join(home, 'moved-A.mbox');
    await dropOnImport(app, tool, main, [file]);
    renameSync(file, away);
    try {
      await click('Next');
      const notice = () => app.session.execute(`return document.querySelector('[data-testid=load-notice]')?.textContent ?? null;`);
      const shown = await until('the failure in the list', notice, { timeout: 30000 });
      assert.match(shown, /^Could not read this folder: /);
      assert.doesNotMatch(await text(), /This folder is empty/);
      await app.screenshot('controls-folder-unreadable');
      renameSync(away, file);
      await click('Try Again');
      const count = () => app.session.execute(`return document.querySelector('[data-testid=count-line]')?.textContent ?? null;`);
      assert.equal(await until('the list', count, { timeout: 30000 }), `${COUNTS['A.mbox']} of ${COUNTS['A.mbox']} messages`);
    } finally {
      if (!existsSync(file)) renameSync(away, file);
    }
  });
});

// Last: it ends the program.
describe('closing', () => {
  test('a close while a conversion runs leaves its engine to its end', async () => {
    closeGates();
    const closedOut = path.join(home, 'closed-out');
    mkdirSync(closedOut);
    const before = runs('A.mbox');
    app.invoke('pst_convert', {
      pstFilePath: path.join(home, 'A.mbox'), format: 'EML', outputDirectory: closedOut, messageId: 'all',
    }).catch(() => {});
    await until('the conversion to be held', () => runs('A.mbox') === before + 1, { timeout: 30000 });
    const held = conversionsRunning();
    assert.ok(held.length > 0);
    app.invoke('confirm_close_app', {}).catch(() => {});
    await app.waitForExit(30000);
    assert.deepEqual(conversionsRunning(), held, 'the close ended no engine');
    open('A.mbox');
    await until('the engine to end by itself', () => conversionsRunning().length === 0, { timeout: 60000 });
    assert.equal(filesUnder(closedOut, '.eml').length, COUNTS['A.mbox']);
  });
});
