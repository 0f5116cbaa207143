// The Explorer step of the real program listing a mailbox: the file is dropped on the
// Import step, Next opens its folder, and the time runs from the run's `extract-started`
// until the list says every message is in and the loading modal is gone (the frame after
// that, so the rows are painted). Run in the end-to-end setting (bench/bigmail/run);
// prints one JSON line.
//   node explorer.mjs <mailbox> <expected messages>
import path from 'node:path';

import { makeHome, startApp, until } from '../../tests/e2e/lib/app.mjs';
import { buildDragSource, clickButton, dropOnImport } from '../../tests/e2e/lib/drop.mjs';
import { frameReady, mainShown } from '../../tests/e2e/lib/ui.mjs';
import { waitQuiet } from './quiet.mjs';

const [file, expected] = [path.resolve(process.argv[2]), Number(process.argv[3])];

const home = makeHome('bigmail-explorer');
const app = await startApp({ home });
try {
  await mainShown();
  await app.use('main');
  const main = await frameReady(app);
  await dropOnImport(app, buildDragSource(home), main, [file], { timeout: 120000 });
  await waitQuiet(app.pid);
  // Listened for before the folder is asked for (no listener of records, which would add to
  // the page's work); the list's count line and the modal are watched on every change.
  const ready = await app.run(`async (shell, expected) => {
    const w = window.__bigmail = { started: 0, firstRow: 0, shown: 0, painted: 0 };
    await shell.listen('extract-started', () => { if (!w.started) w.started = performance.now(); });
    const whole = expected + ' of ' + expected + ' messages';
    const look = () => {
      if (w.shown) return;
      const line = document.querySelector('[data-testid=count-line]');
      if (!w.firstRow && document.querySelector('[data-testid=message-rows] [role=row]')) w.firstRow = performance.now();
      if (line && line.textContent === whole && !document.querySelector('[data-testid=loading-counter]')) {
        w.shown = performance.now();
        requestAnimationFrame(() => { w.painted = performance.now(); });
      }
    };
    new MutationObserver(look).observe(document.body, { subtree: true, childList: true, characterData: true });
    return true;
  }`, [expected]);
  if (!ready.ok) throw new Error(ready.value);
  await clickButton(app, 'Next');
  const w = await until('every message listed', () => app.session.execute('const w = window.__bigmail; return w.painted ? w : null;'),
    { timeout: 600000, every: 50 });
  console.log(JSON.stringify({
    ms: w.painted - w.started,
    shown: w.shown - w.started,
    first_row: w.firstRow - w.started,
    rows: expected,
  }));
} finally {
  await app.stop();
}
