// A folder past the body budget through the real program: every message listed, the
// bodies left out of the list, and a message's full body on demand, byte-exact to what
// a small folder of that message shows. Events arrive in batches, each to every listener.
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { makeHome, startApp } from './lib/app.mjs';
import { mboxgen } from './lib/mailboxes.mjs';
import { mainShown } from './lib/ui.mjs';

const COUNT = 4000;
// Small enough that most of the folder is listed without bodies.
const BUDGET = 40000;

let app;
let home;
let big;
let small;
const picked = [1500, 3999];

// The messages of a generated mailbox, split at its From_ lines.
function splitMessages(bytes) {
  const text = bytes.toString('latin1');
  const starts = [];
  const re = /^From /gm;
  for (let m; (m = re.exec(text));) starts.push(m.index);
  return starts.map((s, i) => Buffer.from(text.slice(s, starts[i + 1] ?? text.length), 'latin1'));
}

before(async () => {
  home = makeHome('bigmail-home');
  big = path.join(home, 'Big.mbox');
  mboxgen('bulk', big, '--count', String(COUNT), '--size', '1500', '--attachment-every', '7');
  const messages = splitMessages(readFileSync(big));
  assert.equal(messages.length, COUNT);
  small = picked.map((i) => {
    const file = path.join(home, `Small-${i}.mbox`);
    writeFileSync(file, messages[i]);
    return file;
  });
  app = await startApp({ home, env: { TAMLO_BODY_BUDGET: String(BUDGET) } });
  await mainShown();
});
after(async () => {
  await app?.stop();
});

test('a folder over the body budget lists every message and gives a full body on demand', async () => {
  const r = await app.run(`async (shell, big, small, picked, count) => {
    const first = [], second = [];
    let evaluations = 0, open = false;
    const unlisten = [
      await shell.listen('extract-item', (e) => {
        first.push(e.payload.item);
        // Events of one script evaluation run before its microtasks: one count per batch.
        if (!open) { open = true; queueMicrotask(() => { open = false; evaluations++; }); }
      }),
      await shell.listen('extract-item', (e) => second.push(e.payload.item.Id)),
    ];
    const reply = await shell.invoke('pst_extract_folder', { pstFilePath: big, folderId: 'root' });
    while (first.length < count) await new Promise((r) => setTimeout(r, 10));
    for (const u of unlisten) await u();

    const out = {
      listed: reply.Messages.length, total: reply.TotalMessages, items: first.length,
      sameOrder: JSON.stringify(first.map((m) => m.Id)) === JSON.stringify(reply.Messages.map((m) => m.Id)) &&
                 JSON.stringify(second) === JSON.stringify(first.map((m) => m.Id)),
      withBody: first.filter((m) => !m.BodyOmitted && m.Body.length > 0).length,
      omitted: first.filter((m) => m.BodyOmitted === true && m.Body === '').length,
      evaluations, checks: [],
    };
    for (let k = 0; k < picked.length; k++) {
      const listed = first[picked[k]];
      const whole = await shell.invoke('pst_extract_message', { pstFilePath: big, messageId: listed.Id });
      const alone = await shell.invoke('pst_extract_folder', { pstFilePath: small[k], folderId: 'root' });
      const one = alone.Messages[0];
      const strip = (m) => { const c = { ...m }; delete c.Id; delete c.Body; delete c.BodyOmitted; return JSON.stringify(c); };
      out.checks.push({
        omitted: listed.BodyOmitted === true,
        sameId: whole.Message.Id === listed.Id,
        bodyLength: whole.Message.Body.length,
        sameBody: whole.Message.Body === one.Body,
        sameRest: strip(whole.Message) === strip(one) && strip(listed) === strip(one),
        fullInSmall: one.BodyOmitted === undefined,
      });
    }
    const bad = await shell.invoke('pst_extract_message', { pstFilePath: big, messageId: '00000000-5-root' });
    out.bad = bad.error;
    return out;
  }`, [big, small, picked, COUNT]);
  assert.equal(r.ok, true, JSON.stringify(r));
  const v = r.value;
  assert.equal(v.listed, COUNT);
  assert.equal(v.total, COUNT);
  assert.equal(v.items, COUNT);
  assert.equal(v.sameOrder, true);
  assert.ok(v.withBody > 0 && v.withBody < 100, `bodies kept: ${v.withBody}`);
  assert.equal(v.withBody + v.omitted, COUNT);
  for (const c of v.checks) {
    assert.deepEqual(c, { ...c, omitted: true, sameId: true, sameBody: true, sameRest: true, fullInSmall: true });
    assert.ok(c.bodyLength > 500, JSON.stringify(c));
  }
  assert.equal(v.bad, 'Message not found: 00000000-5-root');
  // Thousands of events in far fewer script evaluations.
  assert.ok(v.evaluations < COUNT / 4, `evaluations: ${v.evaluations}`);
});
