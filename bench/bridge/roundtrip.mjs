// Round trip of greet through the real bridge, and the program's memory with both windows
// open. Run it in the end-to-end setting: bench/bridge/run.
import { readFileSync } from 'node:fs';

import { sleep, startApp, until } from '../../tests/e2e/lib/app.mjs';
import { descendants } from '../lib/proc.mjs';

const CALLS = Number(process.env.ROUNDTRIP_CALLS || 10000);

function memory(pid) {
  const rows = [];
  for (const p of descendants(pid)) {
    try {
      const rollup = readFileSync(`/proc/${p}/smaps_rollup`, 'utf8');
      const kb = (k) => Number((rollup.match(new RegExp(`^${k}:\\s+(\\d+) kB`, 'm')) || [])[1] || 0);
      const name = readFileSync(`/proc/${p}/comm`, 'utf8').trim();
      rows.push({ pid: p, name, rss: kb('Rss'), pss: kb('Pss') });
    } catch {
      // ended meanwhile
    }
  }
  return rows;
}

const mib = (kb) => (kb / 1024).toFixed(1);

const app = await startApp();
try {
  // Both pages loaded, the splash still up: the program's resting footprint.
  for (const label of ['splashscreen', 'main']) {
    await app.use(label);
    await until(`${label} to load`, () => app.session.execute(`return document.readyState === 'complete';`));
  }
  await sleep(1500);
  const rows = memory(app.pid);

  // The page's clock ticks in whole milliseconds, so a call is timed as the mean of a
  // batch of ten consecutive calls; single calls are timed as well, to the millisecond.
  const r = await app.run(`async (shell, n) => {
    for (let i = 0; i < 200; i++) await shell.invoke('greet', { name: 'Ann' });  // warm up
    const BATCH = 10;
    const batches = new Float64Array(n / BATCH);
    const single = new Float64Array(n);
    const start = performance.now();
    for (let b = 0; b < n / BATCH; b++) {
      const tb = performance.now();
      for (let i = 0; i < BATCH; i++) {
        const t = performance.now();
        await shell.invoke('greet', { name: 'Ann' });
        single[b * BATCH + i] = performance.now() - t;
      }
      batches[b] = (performance.now() - tb) / BATCH;
    }
    const total = performance.now() - start;
    batches.sort();
    single.sort();
    const q = (a, f) => a[Math.min(a.length - 1, Math.floor(a.length * f))];
    return { n, total, median: q(batches, 0.5), p99: q(batches, 0.99), singleP99: q(single, 0.99), max: single[n - 1] };
  }`, [CALLS]);
  if (!r.ok) throw new Error(r.value);
  const { n, total, median, p99, singleP99, max } = r.value;
  console.log(`greet round trip over ${n} calls (batches of 10): median ${median.toFixed(3)} ms, ` +
    `p99 ${p99.toFixed(3)} ms, mean ${(total / n).toFixed(3)} ms; single calls to the ms: p99 ${singleP99.toFixed(0)} ms, max ${max.toFixed(0)} ms`);
  console.log('memory with both windows open:');
  for (const row of rows) console.log(`  ${String(row.pid).padStart(7)} ${row.name.padEnd(22)} RSS ${mib(row.rss).padStart(7)} MiB  PSS ${mib(row.pss).padStart(7)} MiB`);
  const sum = (k) => rows.reduce((a, b) => a + b[k], 0);
  console.log(`  total: RSS ${mib(sum('rss'))} MiB, PSS ${mib(sum('pss'))} MiB (${rows.length} processes)`);
} finally {
  await app.stop();
}
