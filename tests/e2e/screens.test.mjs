// The screens as a user sees them, in English, German and Russian, light and dark, at the
// window's own size: pictures of each step and dialog, the message list on its grid, recipients
// searched but not shown, an inline picture that shows, and a typed date that reaches the conversion.
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, readdirSync, statSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, test } from 'node:test';

import { makeHome, startApp, until } from './lib/app.mjs';
import { buildDragSource, dropOnImport } from './lib/drop.mjs';
import { mboxgen } from './lib/mailboxes.mjs';
import { frameReady, mainShown } from './lib/ui.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const PICTURE = readFileSync(path.join(here, '..', '..', 'ui', 'public', 'logo.png'));

function pictures() {
  const b64 = (buf) => buf.toString('base64').replace(/.{76}/g, '$&\n');
  const recipients = Array.from({ length: 25 }, (_, i) => `Recipient ${i} <r${i}@example.org>`).join(', ');
  return [
    'From alice@example.org Mon Jan  1 10:00:00 2024',
    'From: Alice Example <alice@example.org>',
    `To: ${recipients}`,
    'Cc: Carol <carol@example.org>, Dave <dave@example.org>',
    'Subject: A newsletter with its own picture and a subject long enough to be cut in the list',
    'Date: Mon, 01 Jan 2024 10:00:00 +0000',
    'Message-ID: <pic1@example.org>',
    'MIME-Version: 1.0',
    'Content-Type: multipart/related; boundary="REL"',
    '',
    '--REL',
    'Content-Type: text/html; charset=utf-8',
    '',
    '<html><body><h1>Picture below</h1><img id="logo" src="cid:logo@example.org" alt="logo"></body></html>',
    '--REL',
    'Content-Type: image/png',
    'Content-ID: <logo@example.org>',
    'Content-Transfer-Encoding: base64',
    '',
    b64(PICTURE),
    '--REL--',
    '',
  ].join('\n');
}

let app;
let home;
let out;

const filesUnder = (dir, ext) => readdirSync(dir, { recursive: true }).filter((f) => String(f).endsWith(ext));

const exec = (script, args = []) => app.session.execute(script, args);
const clickText = (selector, label) => exec(`
  const b = [...document.querySelectorAll(arguments[0])].find((e) => e.textContent.trim() === arguments[1]);
  if (!b) return false; b.click(); return true;`, [selector, label]);
const clickLabel = (label) => exec(`
  const b = document.querySelector('button[aria-label="' + arguments[0] + '"]');
  if (!b) return false; b.click(); return true;`, [label]);
const LANGUAGES = [
  ['en', 'English'],
  ['de', 'Deutsch'],
  ['ru', 'Русский'],
];

async function setLanguage(code, name) {
  await clickLabel('Change language');
  assert.ok(await clickText('[role=menuitem]', name), `no language ${name}`);
  await until(`the page in ${code}`, () => exec('return document.documentElement.lang === arguments[0]', [code]));
}

async function setDark(dark) {
  const isDark = () => exec('return document.documentElement.classList.contains("dark")');
  if ((await isDark()) === dark) return;
  await clickLabel(dark ? 'Switch to dark mode' : 'Switch to light mode');
  await until('the theme', async () => (await isDark()) === dark);
}

// Every look of a step: each language, light and dark; back to English and light after.
async function everyLook(step, extra = async () => {}) {
  for (const [code, name] of LANGUAGES) {
    await setLanguage(code, name);
    for (const dark of [false, true]) {
      await setDark(dark);
      await app.screenshot(`screens-${step}-${code}-${dark ? 'dark' : 'light'}`);
      await extra(code, dark);
    }
  }
  await setLanguage('en', 'English');
  await setDark(false);
}

before(async () => {
  home = makeHome('screens-home');
  const dir = path.join(home, 'mail');
  out = path.join(home, 'Desktop', 'mbox-export');
  mkdirSync(dir, { recursive: true });
  mboxgen('bulk', path.join(dir, 'Archive.mbox'), '--count', '300', '--attachment-every', '7');
  writeFileSync(path.join(dir, 'Pictures.mbox'), pictures());
  app = await startApp({ home });
  await mainShown();
  await until('the Import step', () => exec('return !!document.querySelector("[data-testid=import-screen]")'));
  // The window at its working size: where the drop lands.
  const main = await frameReady(app);
  await dropOnImport(app, buildDragSource(home), main, [path.join(dir, 'Archive.mbox'), path.join(dir, 'Pictures.mbox')], { timeout: 60000 });
});
after(async () => {
  await app?.stop();
});

test('the Import step, Help and About in every look; Escape closes the dialogs', async () => {
  await everyLook('import', async (code, dark) => {
    const look = `${code}-${dark ? 'dark' : 'light'}`;
    await clickLabel('Help');
    await until('Help', () => exec('return !!document.querySelector("[role=dialog]")'));
    await app.screenshot(`screens-help-${look}`);
    await exec('document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }))');
    await until('Help to close', async () => !(await exec('return !!document.querySelector("[role=dialog]")')));
    await clickLabel('Menu');
    await exec('document.querySelectorAll("[role=menu] [role=menuitem]")[0].click()');
    await until('About', () => exec('return !!document.querySelector("[role=dialog]")'));
    await app.screenshot(`screens-about-${look}`);
    await exec('document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }))');
    await until('About to close', async () => !(await exec('return !!document.querySelector("[role=dialog]")')));
  });
});

test('the Explorer at 1200 x 700 in every language: the list on its 5/3/2/1/1 grid, To searched but never shown, the inline picture', async () => {
  assert.ok(await clickText('button', 'Next'));
  await until('the Explorer step', () => exec('return !!document.querySelector("[data-testid=explorer-screen]")'), { timeout: 15000 });
  const rect = await app.session.rect();
  assert.deepEqual([rect.width, rect.height], [1200, 700]);

  // The big mailbox first: a mailbox file opens on its messages.
  await until('the list', () => exec('return (document.querySelector("[data-testid=count-line]")?.innerText ?? "").startsWith("300 of 300")'), { timeout: 60000 });

  // Each heading and cell spans its share of twelve equal columns.
  const grid = () => exec(`
    const spans = [5, 3, 2, 1, 1];
    const rows = [document.querySelector('[data-testid=message-headings]'), document.querySelector('[data-testid=message-rows] [role=row]')];
    return rows.map((row) => {
      const style = getComputedStyle(row);
      const gap = parseFloat(style.columnGap);
      const inner = row.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
      const column = (inner - 11 * gap) / 12;
      return [...row.children].map((c, i) => Math.abs(c.getBoundingClientRect().width - (spans[i] * column + (spans[i] - 1) * gap)) <= 1.5);
    });`);
  await everyLook('explorer', async (code) => {
    assert.deepEqual(await grid(), [[true, true, true, true, true], [true, true, true, true, true]], code);
    assert.match(await exec('return document.querySelector("[data-testid=count-line]").innerText'), /^300 of 300 messages$/, code);
  });

  // The picture mailbox: its message shows its own picture; its recipients are searched, not shown.
  await exec(`
    const select = document.querySelector('[data-testid=file-chooser]');
    const option = [...select.options].find((o) => o.text.startsWith('Pictures'));
    Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set.call(select, option.value);
    select.dispatchEvent(new Event('change', { bubbles: true }));`);
  await until('its message', () => exec('return document.querySelector("[data-testid=count-line]")?.innerText === "1 of 1 message"'), { timeout: 30000 });
  await exec('document.querySelector("[data-testid=message-rows] [role=row]").click()');
  await until('the facts line', () => exec('return !!document.querySelector("[data-testid=fact-from]")'), { timeout: 15000 });
  assert.doesNotMatch(await exec('return document.querySelector("[data-testid=message-view-pane]").innerText'), /r24@example\.org|dave@example\.org/);
  const search = async (value) => {
    await exec(`
      const box = document.querySelector('[data-testid=search-box]');
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(box, arguments[0]);
      box.dispatchEvent(new Event('input', { bubbles: true }));`, [value]);
  };
  await search('R24@EXAMPLE.ORG');
  await until('the recipient found', () => exec('return document.querySelector("[data-testid=count-line]").innerText === "1 of 1 message"'));
  await search('nobody@nowhere');
  await until('nothing found', () => exec('return document.querySelector("[data-testid=count-line]").innerText === "0 of 1 message (filtered)"'));
  await search('');
  await until('the list again', () => exec('return document.querySelector("[data-testid=count-line]").innerText === "1 of 1 message"'));
  const frame = await until('the body with its picture', () =>
    exec('const f = document.querySelector("[data-testid=mail-body]"); return f && /data:image\\/png/.test(f.srcdoc) ? f : null;'), { timeout: 15000 });
  await app.session.switchToFrame(frame);
  try {
    const width = await until('the picture to load', async () => {
      const w = await exec('const i = document.getElementById("logo"); return i && i.complete ? i.naturalWidth : 0;');
      return w > 0 ? w : null;
    }, { timeout: 15000 });
    assert.ok(width > 0);
  } finally {
    await app.session.switchToParentFrame();
  }
  await app.screenshot('screens-explorer-picture');
});

test('the Convert step: a typed date reaches the conversion, a start after the end starts nothing', async () => {
  assert.ok(await clickText('button', 'Next'));
  await until('the Convert step', () => exec('return !!document.querySelector("[data-testid=convert-screen]")'), { timeout: 15000 });
  await until('the default output folder', () => statSync(out, { throwIfNoEntry: false })?.isDirectory(), { timeout: 15000 });
  await exec(`
    const card = [...document.querySelectorAll('[data-testid=format-cards] label')].find((l) => l.textContent.trim() === 'EML');
    card.click();`);
  await everyLook('convert');
  await exec(`[...document.querySelectorAll('label')].find((l) => l.textContent.trim() === 'Apply Date Filters').querySelector('input').click();`);
  await until('the filter on', () => exec('return !document.querySelector("[data-testid=date-start]").disabled'));
  const type = (testid, value) => exec(`
    const input = document.querySelector('[data-testid=' + arguments[0] + ']');
    input.focus();
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, arguments[1]);
    input.dispatchEvent(new Event('input', { bubbles: true }));
    input.blur();`, [testid, value]);
  // A start after the end: the red line, and a start refused without a command.
  await type('date-start', '2023-01-04');
  await type('date-end', '2023-01-03');
  await until('the red line', () => exec('return document.body.innerText.includes("Start date must be before end date.")'));
  assert.ok(await clickText('button', 'Export All Files'));
  await until('the refusal', () => exec('return (document.querySelector("[data-testid=error-box]")?.innerText ?? "") === "Start date must be before end date."'));
  assert.deepEqual(filesUnder(out, '.eml'), []);
  assert.ok(await clickText('button', 'Convert More Files'));
  // One typed in the language's order, one as ISO; both UTC days are included.
  await type('date-start', '01/02/2023');
  await type('date-end', '2023-01-03');
  await until('the dates read', () => exec('return !document.body.innerText.includes("Start date must be before end date.")'));
  assert.equal(await exec('return document.querySelector("[data-testid=date-end]").value'), '01/03/2023');
  await app.screenshot('screens-convert-dates');
  assert.ok(await clickText('button', 'Export All Files'));
  await until('the results', () => exec('return !!document.querySelector("[data-testid=results]")'), { timeout: 120000 });
  await app.screenshot('screens-convert-results');
  // Exactly the messages of those two days were written.
  const inRange = readFileSync(path.join(home, 'mail', 'Archive.mbox'), 'utf8').split('\n')
    .filter((l) => l.startsWith('Date: '))
    .map((l) => new Date(l.slice(6)).toISOString().slice(0, 10))
    .filter((day) => day === '2023-01-02' || day === '2023-01-03').length;
  assert.ok(inRange > 0);
  assert.equal(filesUnder(out, '.eml').length, inRange);
});
