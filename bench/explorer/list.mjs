// Runs inside tests/e2e/run's setting; prints the figures as a small table.
import { execFileSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import path from 'node:path';

import { PROGRAM, makeHome, startApp, until, visibleWindows } from '../../tests/e2e/lib/app.mjs';
import { buildDragSource, dropFiles } from '../../tests/e2e/lib/drop.mjs';

const count = Number(process.argv[2] || 300000);
const home = makeHome('bench-explorer');
const dir = path.join(home, 'mail');
mkdirSync(dir, { recursive: true });
execFileSync(path.join(path.dirname(PROGRAM), 'mboxgen'), ['bulk', path.join(dir, 'Big.mbox'), '--count', count, '--size', 1500, '--attachment-every', 100].map(String), { stdio: 'ignore' });

const app = await startApp({ home });
try {
  const main = await until('main', () => visibleWindows().find((w) => w.width >= 1000), { timeout: 15000 });
  const exec = (s, a = []) => app.session.execute(s, a);
  await until('import', () => exec('return !!document.querySelector("[data-testid=import-screen]")'));
  // Dropped on the window: the folder dialog cannot be driven under Xvfb.
  await dropFiles(buildDragSource(home), main, [path.join(dir, 'Big.mbox')]);
  await until('ready', () => exec(`const r = document.querySelector('[data-testid=imported-files] tbody tr'); return r && r.dataset.status === 'ready';`), { timeout: 120000 });

  // Click to last row: the page notes the click, then watches for the full count and
  // scrolls the list to its end until the last message's row is in the page.
  const loadMs = await app.session.executeAsync(`
    const [want, done] = arguments;
    const t0 = performance.now();
    [...document.querySelectorAll('button')].find((e) => e.textContent.trim() === 'Next').click();
    const tick = () => {
      const line = document.querySelector('[data-testid=count-line]');
      const rows = document.querySelector('[data-testid=message-rows]');
      if (line && rows && line.innerText === want + ' of ' + want + ' messages') {
        rows.scrollTop = rows.scrollHeight;
        const all = rows.querySelectorAll('[role=row]');
        const last = all[all.length - 1];
        if (last && last.getBoundingClientRect().bottom <= rows.getBoundingClientRect().bottom + 1 &&
            rows.scrollTop + rows.clientHeight >= rows.scrollHeight - 1) return done(performance.now() - t0);
      }
      requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);`, [count]);

  // Scrolling: 600 frames, 120 px a frame from the top, the time between frames.
  const frames = await app.session.executeAsync(`
    const done = arguments[0];
    const rows = document.querySelector('[data-testid=message-rows]');
    rows.scrollTop = 0;
    const gaps = [];
    let last = 0;
    let n = 0;
    const step = (t) => {
      if (last) gaps.push(t - last);
      last = t;
      rows.scrollTop += 120;
      if (++n < 600) requestAnimationFrame(step);
      else done(gaps);
    };
    requestAnimationFrame(step);`);
  frames.sort((a, b) => a - b);
  const mean = frames.reduce((a, b) => a + b, 0) / frames.length;
  const p = (q) => frames[Math.min(frames.length - 1, Math.floor(q * frames.length))];
  console.log(`| messages | click to last row | scroll frame mean | median | 95th percentile | worst |`);
  console.log(`| ${count} | ${(loadMs / 1000).toFixed(2)} s | ${mean.toFixed(1)} ms | ${p(0.5).toFixed(1)} ms | ${p(0.95).toFixed(1)} ms | ${frames[frames.length - 1].toFixed(1)} ms |`);
} finally {
  await app.stop();
}
