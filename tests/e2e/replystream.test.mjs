// Folder replies go on to the page while the engine writes them. Through the real program
// copied beside an engine wrapper that can cut a reply short or spoil its end: the page
// gets exactly the answer the whole output gives, and nothing of a reply that failed
// reaches a later one. With the real engine, a folder's streamed reply holds exactly the
// records its events brought, and a folder named instead of listed is the same reply.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { PROGRAM, makeHome, startApp } from './lib/app.mjs';
import { programBeside } from './lib/gated_engine.mjs';
import { mboxgen } from './lib/mailboxes.mjs';
import { mainShown } from './lib/ui.mjs';

const ENGINE = path.join(path.dirname(PROGRAM), 'tamloEngine.exe');

let app;
let home;
let replyFile;
let replyText;
let mailbox;
let oddText;

// A folder's reply in the engine's own form, of about 4 MiB, with characters of one to
// four bytes and escapes throughout.
function bigReply() {
  const body = 'caf\u00e9 \u20ac \u{1F600} "q" \\ \n\u0001 '.repeat(40);
  const messages = [];
  for (let i = 0; messages.length * body.length < 4 << 20; i++) messages.push({ Body: `${body}${i}`, Id: `m${i}` });
  return JSON.stringify({ Messages: messages, Success: true });
}

before(async () => {
  home = makeHome('replystream-home');
  const { program } = programBeside(path.join(home, 'bin'), `#!/bin/sh
# Extractions of the folders named here answer from the file given as the mailbox.
case "$1:$3" in
  extract:whole) cat "$2" ;;
  extract:dies) head -c 2500000 "$2"; kill -KILL $$ ;;
  extract:spoilt) cat "$2"; printf ' x' ;;
  extract:short) if [ "$4" = --items-only ]; then cat "$2.items" >&2; cat "$2.short"; else cat "$2"; fi ;;
  extract:odd) if [ "$4" = --items-only ]; then cat "$2.odd" >&2; cat "$2.oddshort"; else cat "$2.oddwhole"; fi ;;
  *) exec '${ENGINE}' "$@" ;;
esac
`);
  replyText = bigReply();
  replyFile = path.join(home, 'reply.json');
  writeFileSync(replyFile, replyText);
  // Asked for item lines alone: every record's line but one, and a reply that counts
  // them all.
  const records = JSON.parse(replyText).Messages.map((m) => JSON.stringify(m));
  writeFileSync(`${replyFile}.short`, JSON.stringify({ Messages: [], Success: true, TotalMessages: records.length }));
  records.splice(5, 1);
  writeFileSync(`${replyFile}.items`, records.map((r) => `ITEM:${r}\n`).join(''));
  // Records of many shapes in the engine's form (keys in byte order): plain names, names
  // that are not identifiers, names of Object's own methods, a `__proto__` key, none,
  // and runs of records of which some members stay the same.
  const odd = [
    '{"Id":"p1","Subject":"one"}', '{"Id":"p2","Subject":"two"}',
    '{"":"e","a-b":1,"constructor":"c","toString":"t","x y":[1,{"z":null}],"\u00e9t\u00e9":true}',
    '{"hasOwnProperty":1,"item":{"Id":"x"},"valueOf":2}',
    '{"__proto__":{"polluted":1},"a":1}', '{}',
    '{"Id":"p3","Subject":"three"}',
    // Long enough runs for members that stay the same to go in the shape, once with
    // names that are identifiers and once with others.
    ...Array.from({ length: 40 }, (_, i) => `{"Id":"q${i}","Same":"v","Zero":0}`),
    ...Array.from({ length: 40 }, (_, i) => `{"a-b":${i},"x y":${i < 35 ? 'null' : '"now"'}}`),
  ].map((r) => JSON.stringify(JSON.parse(r)));
  writeFileSync(`${replyFile}.odd`, odd.map((r) => `ITEM:${r}\n`).join(''));
  writeFileSync(`${replyFile}.oddshort`, JSON.stringify({ Messages: [], Success: true, TotalMessages: odd.length }));
  oddText = `{"Messages":[${odd.join(',')}],"Success":true,"TotalMessages":${odd.length}}`;
  writeFileSync(`${replyFile}.oddwhole`, oddText);
  mailbox = path.join(home, 'Real.mbox');
  mboxgen('bulk', mailbox, '--count', '3000', '--size', '1500');
  app = await startApp({ home, program });
  await mainShown();
});
after(async () => {
  await app?.stop();
});

test('a reply streamed in pieces, cut short or spoilt at its end gives the whole output\'s answer', async () => {
  const r = await app.run(`async (shell, file) => {
    const call = (folderId) => shell.invoke('pst_extract_folder', { pstFilePath: file, folderId })
      .then((v) => ({ ok: true, text: JSON.stringify(v) }), (e) => ({ ok: false, text: String(e) }));
    const out = {};
    out.whole = await call('whole');
    out.dies = await call('dies');
    out.spoilt = await call('spoilt');
    // At once: each call keeps its own pieces.
    const both = await Promise.all([call('dies'), call('whole'), call('spoilt')]);
    out.bothDies = both[0];
    out.bothWhole = both[1];
    out.bothSpoilt = both[2];
    out.again = await call('whole');
    return out;
  }`, [replyFile]);
  assert.equal(r.ok, true, JSON.stringify(r).slice(0, 500));
  const v = r.value;
  for (const k of ['whole', 'bothWhole', 'again']) {
    assert.equal(v[k].ok, true, k);
    assert.ok(v[k].text === replyText, `${k}: ${v[k].text.length} characters, expected ${replyText.length}`);
  }
  for (const k of ['dies', 'bothDies']) assert.deepEqual(v[k], { ok: true, text: '{"error":"Backend command failed: "}' }, k);
  for (const k of ['spoilt', 'bothSpoilt']) {
    assert.equal(v[k].ok, true, k);
    const { error } = JSON.parse(v[k].text);
    assert.ok(error.startsWith('Failed to parse backend output as JSON: '), error.slice(0, 200));
    assert.ok(error.length < 2000, `${k}: ${error.length}`);
  }
});

test('a real folder\'s streamed reply holds exactly the records its events brought', async () => {
  const r = await app.run(`async (shell, file) => {
    const items = [];
    const unlisten = await shell.listen('extract-item', (e) => items.push(e.payload.item));
    const reply = await shell.invoke('pst_extract_folder', { pstFilePath: file, folderId: 'root' });
    while (items.length < reply.Messages.length) await new Promise((r) => setTimeout(r, 10));
    await unlisten();
    return { size: JSON.stringify(reply).length, count: reply.Messages.length, total: reply.TotalMessages,
             same: JSON.stringify(items) === JSON.stringify(reply.Messages) };
  }`, [mailbox]);
  assert.equal(r.ok, true, JSON.stringify(r));
  assert.equal(r.value.count, 3000);
  assert.equal(r.value.total, 3000);
  assert.equal(r.value.same, true);
  assert.ok(r.value.size > 2 << 20, `the reply is ${r.value.size} characters: too small to go in pieces`);
});

// As the interface's wrapper does: the records kept by run, the reply asked to name them.
const rebuilt = `async (shell, file, folderId) => {
  const heard = new Map();
  const unlisten = await shell.listen('extract-item', (e) => {
    const list = heard.get(e.payload.extractionId) || [];
    list.push(e.payload.item);
    heard.set(e.payload.extractionId, list);
  });
  const reply = await shell.invoke('pst_extract_folder', { pstFilePath: file, folderId, messagesFromItems: true });
  await unlisten();
  const named = !Array.isArray(reply.Messages);
  if (named) {
    const items = heard.get(reply.Messages.extractionId) || [];
    if (items.length !== reply.Messages.itemCount) return { named, text: 'the events were short: ' + items.length };
    reply.Messages = items;
  }
  return { named, text: JSON.stringify(reply) };
}`;

test('a folder named instead of listed is, rebuilt from its events, the engine\'s own reply', async () => {
  const engineReply = execFileSync(ENGINE, ['extract', mailbox, 'root'], { maxBuffer: 1 << 30, stdio: ['ignore', 'pipe', 'ignore'] });
  const expected = JSON.stringify(JSON.parse(engineReply.toString('utf8')));
  const r = await app.run(rebuilt, [mailbox, 'root']);
  assert.equal(r.ok, true, JSON.stringify(r).slice(0, 500));
  assert.equal(r.value.named, true);
  assert.ok(r.value.text === expected, `${r.value.text.slice(0, 300)}: ${r.value.text.length} characters, expected ${expected.length}`);
});

test('a folder whose events fell short is read again and answered whole', async () => {
  const r = await app.run(rebuilt, [replyFile, 'short']);
  assert.equal(r.ok, true, JSON.stringify(r).slice(0, 500));
  assert.equal(r.value.named, false);
  assert.ok(r.value.text === replyText, `${r.value.text.length} characters, expected ${replyText.length}`);
});

test('records of every shape of keys reach the page as the objects their lines hold', async () => {
  const r = await app.run(`async (shell, file) => {
    const items = [];
    const unlisten = await shell.listen('extract-item', (e) => items.push(e.payload.item));
    const reply = await shell.invoke('pst_extract_folder', { pstFilePath: file, folderId: 'odd', messagesFromItems: true });
    await unlisten();
    const named = !Array.isArray(reply.Messages);
    reply.Messages = items;
    return { named, text: JSON.stringify(reply), plain: items.every((m) => Object.getPrototypeOf(m) === Object.prototype),
             proto: Object.keys(items[4]), polluted: ({}).polluted === undefined && !('polluted' in items[4]) };
  }`, [replyFile]);
  assert.equal(r.ok, true, JSON.stringify(r).slice(0, 500));
  assert.deepEqual(r.value, { named: true, text: oddText, plain: true, proto: ['__proto__', 'a'], polluted: true });
});
