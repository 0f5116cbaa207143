// pst_extract_folder called from the page of the real program until every record is in
// the page, with the peak resident memory of the program and of its web process. Run in
// the end-to-end setting (bench/bigmail/run); prints one JSON line.
//   node page.mjs <mailbox> <expected messages>
import { readFileSync } from 'node:fs';

import { startApp, until, visibleWindows } from '../../tests/e2e/lib/app.mjs';
import { descendants } from '../lib/proc.mjs';
import { waitQuiet } from './quiet.mjs';

const [file, expected] = [process.argv[2], Number(process.argv[3])];

// VmHWM: the process's own peak resident set since it started.
function peaks(pid) {
  const rows = [];
  for (const p of descendants(pid)) {
    try {
      const status = readFileSync(`/proc/${p}/status`, 'utf8');
      const kb = Number((status.match(/^VmHWM:\s+(\d+) kB/m) || [])[1] || 0);
      rows.push({ pid: p, name: readFileSync(`/proc/${p}/comm`, 'utf8').trim(), kb });
    } catch {
      // ended meanwhile
    }
  }
  return rows;
}

const app = await startApp();
try {
  await until('main to be shown', () => visibleWindows().find((w) => w.width >= 1000), { timeout: 20000 });
  await app.use('main');
  await until('main to load', () => app.session.execute(`return document.readyState === 'complete';`));
  await waitQuiet(app.pid);
  const before = peaks(app.pid);
  // The program's resident set over time, to stderr: where its peak falls.
  const t0 = Date.now();
  const timeline = setInterval(() => {
    try {
      const kb = Number(readFileSync(`/proc/${app.pid}/status`, 'utf8').match(/^VmRSS:\s+(\d+)/m)[1]);
      if (process.env.BIGMAIL_TIMELINE) process.stderr.write(`${Date.now() - t0} ms ${Math.round(kb / 1024)} MiB\n`);
    } catch {
      // ended
    }
  }, 250);
  // As the explorer does: listeners first, every record kept as it arrives, then the
  // answer (asked, as the interface's wrapper asks, to name the events' records instead
  // of listing them again when they are the same); done once the answer is in and every
  // record has arrived.
  const r = await app.run(`async (shell, path, expected) => {
    const items = [];
    let progress = 0;
    // When records arrive, and in how many script evaluations (one microtask turn each).
    let firstItem = 0, lastItem = 0, batches = 0, inBatch = false;
    let extractionId = null;
    const unlisten = [
      await shell.listen('extract-started', (e) => { extractionId = e.payload.extractionId; }),
      await shell.listen('extract-item', (e) => {
        items.push(e.payload.item);
        lastItem = performance.now();
        if (!firstItem) firstItem = lastItem;
        if (!inBatch) { inBatch = true; batches++; queueMicrotask(() => { inBatch = false; }); }
      }),
      await shell.listen('extract-progress', (e) => { progress = e.payload.current; }),
    ];
    const start = performance.now();
    const reply = await shell.invoke('pst_extract_folder', { pstFilePath: path, folderId: 'root', messagesFromItems: true });
    const answered = performance.now() - start;
    while (items.length < expected) await new Promise((r) => setTimeout(r, 5));
    const ms = performance.now() - start;
    for (const u of unlisten) await u();
    const omitted = items.filter((m) => m.BodyOmitted).length;
    window.__bigmail = items;  // kept: the page holds the folder's records
    const named = !Array.isArray(reply.Messages) && reply.Messages.extractionId === extractionId;
    const listed = named ? reply.Messages.itemCount : reply.Messages.length;
    return { ms, answered, first_item: firstItem - start, last_item: lastItem - start, batches, items: items.length, listed, named,
             total: reply.TotalMessages, omitted, progress };
  }`, [file, expected]);
  clearInterval(timeline);
  if (!r.ok) throw new Error(r.value);
  const after = peaks(app.pid);
  const program = after.find((p) => p.pid === app.pid);
  const web = after.filter((p) => /WebKitWebProces/.test(p.name)).sort((a, b) => b.kb - a.kb)[0];
  const web_before = before.filter((p) => /WebKitWebProces/.test(p.name)).sort((a, b) => b.kb - a.kb)[0];
  console.log(JSON.stringify({
    ...r.value,
    program_peak_kb: program?.kb ?? 0,
    web_peak_kb: web?.kb ?? 0,
    program_start_kb: before.find((p) => p.pid === app.pid)?.kb ?? 0,
    web_start_kb: web_before?.kb ?? 0,
  }));
} finally {
  await app.stop();
}
