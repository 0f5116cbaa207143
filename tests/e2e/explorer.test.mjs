// The Explorer step in the real program: a 10,000-message mailbox with live progress,
// search, an HTML body whose script does nothing, an attachment previewed and saved.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { makeHome, sleep, startApp, until } from './lib/app.mjs';
import { buildDragSource, dropOnImport } from './lib/drop.mjs';
import { mboxgen } from './lib/mailboxes.mjs';
import { frameReady, mainShown } from './lib/ui.mjs';

// Bytes that survive no text conversion: every value 0..255, then a pseudo-random tail.
const BINARY = Buffer.alloc(3000);
for (let i = 0; i < BINARY.length; i++) BINARY[i] = i < 256 ? i : (i * 7919 + 13) % 256;
const NOTES = 'line one\nline two: caf\u00e9\n';

function crafted() {
  const b64 = (buf) => buf.toString('base64').replace(/.{76}/g, '$&\n');
  // Dark text, as newsletters set it.
  const html = `<html><head><title>mail</title><style>body{color:#222}</style></head><body>
<h1 id="greeting">Hello from the sandbox</h1>
<p>Visible paragraph.</p>
<script>
  try { parent.document.body.setAttribute('data-pwned', 'script'); } catch (e) {}
  try { parent.__SHELL__.invoke('greet', { name: 'pwned' }); } catch (e) {}
  document.title = 'pwned';
</script>
<img src="x" onerror="parent.document.body.setAttribute('data-pwned','onerror')">
<a href="https://example.org/">a link</a>
</body></html>`;
  return [
    'From alice@example.org Mon Jan  1 10:00:00 2024',
    'From: Alice <alice@example.org>',
    'To: bob@example.org',
    'Subject: Scripted newsletter',
    'Date: Mon, 01 Jan 2024 10:00:00 +0000',
    'Message-ID: <html1@example.org>',
    'MIME-Version: 1.0',
    'Content-Type: text/html; charset=utf-8',
    '',
    html,
    '',
    'From carol@example.org Tue Jan  2 10:00:00 2024',
    'From: Carol <carol@example.org>',
    'To: bob@example.org',
    'Subject: Files attached',
    'Date: Tue, 02 Jan 2024 10:00:00 +0000',
    'Message-ID: <att1@example.org>',
    'MIME-Version: 1.0',
    'Content-Type: multipart/mixed; boundary="BOUND"',
    '',
    '--BOUND',
    'Content-Type: text/plain; charset=utf-8',
    '',
    'Two files for you.',
    '--BOUND',
    'Content-Type: application/octet-stream',
    'Content-Disposition: attachment; filename="data.bin"',
    'Content-Transfer-Encoding: base64',
    '',
    b64(BINARY),
    '--BOUND',
    'Content-Type: text/plain; charset=utf-8',
    'Content-Disposition: attachment; filename="notes.txt"',
    'Content-Transfer-Encoding: base64',
    '',
    b64(Buffer.from(NOTES, 'utf8')),
    '--BOUND--',
    '',
  ].join('\n');
}

let app;
let home;
let dir;

const exec = (script, args = []) => app.session.execute(script, args);
const text = (testid) => exec('return document.querySelector(`[data-testid="${arguments[0]}"]`)?.innerText ?? null', [testid]);
const clickButton = (label) => exec(`
  const b = [...document.querySelectorAll('button')].find((e) => e.textContent.trim() === arguments[0]);
  if (!b) return false; b.click(); return true;`, [label]);
// React listens for input events; the value goes in through the element's own setter.
const typeSearch = (value) => exec(`
  const input = document.querySelector('[data-testid=search-box]');
  Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, arguments[0]);
  input.dispatchEvent(new Event('input', { bubbles: true }));`, [value]);
const chooseFile = (name) => exec(`
  const select = document.querySelector('[data-testid=file-chooser]');
  const option = [...select.options].find((o) => o.text === arguments[0]);
  Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set.call(select, option.value);
  select.dispatchEvent(new Event('change', { bubbles: true }));`, [name]);
const countLine = () => text('count-line');

before(async () => {
  home = makeHome('explorer-home');
  dir = path.join(home, 'mail');
  mkdirSync(dir, { recursive: true });
  mboxgen('bulk', path.join(dir, 'Big.mbox'), '--count', '10000', '--attachment-every', '50');
  writeFileSync(path.join(dir, 'Crafted.mbox'), crafted());
  app = await startApp({ home });
  await mainShown();
  await until('the Import step', () => exec('return !!document.querySelector("[data-testid=import-screen]")'));
  // Alerts would block the driver; the page's texts are kept for the test instead.
  await exec('window.__alerts = []; window.alert = (t) => window.__alerts.push(String(t));');
  // The window at its working size: where the drop lands.
  const main = await frameReady(app);
  // Both mailboxes are dragged from a little source window onto the Import step.
  await dropOnImport(app, buildDragSource(home), main, [path.join(dir, 'Big.mbox'), path.join(dir, 'Crafted.mbox')], { timeout: 60000 });
});
after(async () => {
  await app?.stop();
});

describe('the Explorer step', () => {
  test('the first file opens its folder by itself, with live progress, into a virtual list', async () => {
    await exec('window.__counters = []; new MutationObserver(() => { const c = document.querySelector("[data-testid=loading-counter]"); if (c) window.__counters.push(c.innerText); }).observe(document.body, { subtree: true, childList: true, characterData: true });');
    await clickButton('Next');
    await until('the Explorer', () => exec('return !!document.querySelector("[data-testid=explorer-screen]")'));
    const first = await exec('return document.querySelector("[data-testid=file-chooser]").selectedOptions[0].text');
    if (first !== 'Big.mbox') await chooseFile('Big.mbox');
    await until('the load to end', async () => /^10000 of 10000 messages$/.test((await countLine()) ?? ''), { timeout: 120000 });
    const counters = await exec('return window.__counters');
    assert.ok(counters.some((c) => /\d+\s*\/\s*\d+|\d+ items/.test(c)), JSON.stringify(counters.slice(0, 5)));
    // A folder pane is not shown for an MBOX file.
    assert.equal(await exec('return !!document.querySelector("[data-testid=folder-pane]")'), false);
    const rendered = await exec('return document.querySelectorAll("[data-testid=message-rows] [role=row]").length');
    assert.ok(rendered > 5 && rendered < 200, `rendered rows: ${rendered}`);
    // Scrolled to its end, the list shows the folder's last message in place of its first.
    await exec('const r = document.querySelector("[data-testid=message-rows]"); r.scrollTop = r.scrollHeight;');
    const last = await until('the last rows', () => exec(`
      const rows = [...document.querySelectorAll("[data-testid=message-rows] [role=row]")].map((r) => r.innerText);
      return rows.some((t) => /^Message 10000 /.test(t)) ? rows : null;`));
    assert.ok(!last.some((t) => /^Message 1 /.test(t)) && last.length < 200, JSON.stringify(last.slice(0, 3)));
    await exec('document.querySelector("[data-testid=message-rows]").scrollTop = 0;');
    await until('the first rows again', () => exec('return /^Message 1 /.test(document.querySelector("[data-testid=message-rows] [role=row]")?.innerText ?? "")'));
    await app.screenshot('explorer-loaded-light');
  });

  test('search narrows the list and clearing it brings every message back', async () => {
    const sample = await exec('return document.querySelector("[data-testid=message-rows] [role=row] span").innerText');
    const needle = sample.slice(0, Math.max(3, Math.ceil(sample.length * 0.8))).toUpperCase();
    await typeSearch(needle);
    const narrowed = await until('the narrowed list', async () => {
      const line = await countLine();
      return /\(filtered\)$/.test(line ?? '') ? line : null;
    });
    const listed = Number(narrowed.split(' ')[0]);
    assert.ok(listed > 0 && listed <= 10000, narrowed);
    const subjects = await exec('return [...document.querySelectorAll("[data-testid=message-rows] [role=row] span:first-child")].map((s) => s.innerText)');
    assert.ok(subjects.length > 0 && subjects.every((s) => s.toUpperCase().includes(needle)), JSON.stringify(subjects.slice(0, 3)));
    await app.screenshot('explorer-search');
    await typeSearch('no such text anywhere');
    await until('an empty result', async () => (await countLine()) === '0 of 10000 messages (filtered)');
    await typeSearch('');
    await until('the whole list', async () => (await countLine()) === '10000 of 10000 messages');
  });

  test('an HTML body shows in its sandbox and its script does nothing', async () => {
    await chooseFile('Crafted.mbox');
    try {
      await until('the crafted list', async () => (await countLine()) === '2 of 2 messages', { timeout: 60000 });
    } finally {
      await app.screenshot('explorer-crafted');
    }
    await exec(`[...document.querySelectorAll('[data-testid=message-rows] [role=row]')].find((r) => r.innerText.includes('Scripted')).click()`);
    const frame = await until('the body frame', () => exec(`
      const f = document.querySelector('[data-testid=mail-body]');
      return f ? { sandbox: f.getAttribute('sandbox'), doc: f.getAttribute('srcdoc') } : null;`));
    assert.equal(frame.sandbox, '');
    assert.doesNotMatch(frame.doc, /<script|onerror/i);
    assert.match(frame.doc, /Hello from the sandbox/);
    await sleep(800);
    assert.equal(await exec('return document.body.getAttribute("data-pwned")'), null);
    // The frame's document is out of this page's reach, as it is out of the mail's.
    assert.equal(await exec('return document.querySelector("[data-testid=mail-body]").contentDocument'), null);
    await app.screenshot('explorer-html-light');
  });

  test('an attachment is previewed and saved byte for byte, never over an existing file', async () => {
    await exec(`[...document.querySelectorAll('[data-testid=message-rows] [role=row]')].find((r) => r.innerText.includes('Files attached')).click()`);
    const chips = await until('two chips', async () => {
      const c = await exec('return [...document.querySelectorAll("[data-testid=attachment-chip]")].map((c) => c.innerText)');
      return c.length === 2 ? c : null;
    });
    assert.match(chips[0], /data\.bin/);
    // The text attachment declares no charset: its UTF-8 reads as the text it is.
    await exec('document.querySelectorAll("[data-testid=attachment-chip]")[1].click()');
    const preview = await until('the text preview', () => text('text-preview'), { timeout: 15000 });
    assert.equal(preview, NOTES);
    await app.screenshot('explorer-attachment-light');
    await exec('document.querySelector("[data-testid=attachment-modal] button[aria-label=Close]").click()');

    const downloads = path.join(home, 'Downloads');
    mkdirSync(downloads, { recursive: true });
    writeFileSync(path.join(downloads, 'data.bin'), 'the user\'s own file');
    await exec('document.querySelectorAll("[data-testid=attachment-chip]")[0].click()');
    await until('the binary preview', () => exec('return [...document.querySelectorAll("[data-testid=attachment-modal] button")].some((b) => b.innerText.trim() === "Download")'), { timeout: 15000 });
    await clickButton('Download');
    // The alert comes once the shell has written the file, under a name of its own beside the user's.
    const said = await until('the outcome', async () => (await exec('return window.__alerts'))?.[0], { timeout: 20000 });
    assert.equal(said, 'Attachment downloaded successfully: data.bin');
    assert.ok(existsSync(path.join(downloads, 'data (1).bin')));
    assert.equal(readFileSync(path.join(downloads, 'data.bin'), 'utf8'), 'the user\'s own file');
    assert.ok(readFileSync(path.join(downloads, 'data (1).bin')).equals(BINARY));
    assert.equal(existsSync(path.join(downloads, 'data (2).bin')), false);
    await exec('document.querySelector("[data-testid=attachment-modal] button[aria-label=Close]").click()');
  });

  test('the dark theme', async () => {
    await exec('document.querySelector("button[aria-label=\'Switch to dark mode\']").click()');
    await until('dark', () => exec('return document.documentElement.classList.contains("dark")'));
    await exec(`[...document.querySelectorAll('[data-testid=message-rows] [role=row]')].find((r) => r.innerText.includes('Scripted')).click()`);
    await until('the body frame', () => exec('return /Hello from the sandbox/.test(document.querySelector("[data-testid=mail-body]")?.getAttribute("srcdoc") ?? "")'));
    // Mail is drawn on its own light canvas, also in the dark theme: its dark text stays readable.
    await app.session.switchToFrame(await exec('return document.querySelector("[data-testid=mail-body]")'));
    try {
      const look = await exec(`return {
        canvas: getComputedStyle(document.documentElement).backgroundColor,
        text: getComputedStyle(document.getElementById('greeting')).color };`);
      assert.deepEqual(look, { canvas: 'rgb(255, 255, 255)', text: 'rgb(34, 34, 34)' });
    } finally {
      await app.session.switchToParentFrame();
    }
    await app.screenshot('explorer-html-dark');
    await exec(`[...document.querySelectorAll('[data-testid=message-rows] [role=row]')].find((r) => r.innerText.includes('Files attached')).click()`);
    await until('the text chip', () => exec(`
      const chip = document.querySelectorAll("[data-testid=attachment-chip]")[1];
      if (!chip) return false;
      chip.click();
      return true;`));
    await until('the text preview', () => text('text-preview'), { timeout: 15000 });
    await app.screenshot('explorer-attachment-dark');
    await exec('document.querySelector("[data-testid=attachment-modal] button[aria-label=Close]").click()');
    await chooseFile('Big.mbox');
    await until('the big list', async () => (await countLine()) === '10000 of 10000 messages', { timeout: 120000 });
    await app.screenshot('explorer-loaded-dark');
    await exec('document.querySelector("button[aria-label=\'Switch to light mode\']").click()');
  });
});
