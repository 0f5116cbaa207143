// Sends a Dovecot on loopback refuses, in the real program: its quota holds the first of
// two mailboxes and only part of the second, and later its login is refused. The
// results box must say the send failed, name what was refused under the file it came
// from, and count exactly what the server stored.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { makeHome, startApp, until } from './lib/app.mjs';
import { choose } from './lib/dialogs.mjs';
import { startDovecot } from './lib/dovecot.mjs';
import { fillImapForm, importMailbox, openImapForm, toEmailTab } from './lib/email_tab.mjs';
import { startKeyring, stopKeyring } from './lib/keyring.mjs';
import { mboxgen } from './lib/mailboxes.mjs';
import { clickTestId, pressButton, shownWhole, textOf, typeInto } from './lib/ui.mjs';

const COUNT = 20;
const FIRST = 'January.mbox';
const SECOND = 'February.mbox';

let app;
let home;
let dovecot;
let keyring;
let quota;

const page = (body, args = []) => app.session.execute(body, args);

// Whether the server takes this password of user1 now.
function takes(password) {
  const login = 'import imaplib, ssl, sys\n'
    + 'm = imaplib.IMAP4_SSL("localhost", int(sys.argv[1]), ssl_context=ssl.create_default_context(cafile=sys.argv[2]))\n'
    + 'm.login("user1", sys.argv[3])\n';
  try {
    execFileSync('python3', ['-c', login, String(dovecot.port), dovecot.cert, password], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
}

// What a message takes of the quota: Dovecot counts its size with CRLF line ends, the
// mbox's From_ line left out.
function quotaSizes(file) {
  return readFileSync(file, 'latin1').split(/^(?=From )/m).filter(Boolean).map((m) => {
    const body = m.slice(m.indexOf('\n') + 1);
    return Buffer.byteLength(body, 'latin1') + (body.match(/\n/g) ?? []).length;
  });
}

before(async () => {
  home = makeHome('refused-home');
  const mail = path.join(home, 'mail');
  mkdirSync(mail);
  const first = path.join(mail, FIRST);
  const second = path.join(mail, SECOND);
  mboxgen('bulk', first, '--count', String(COUNT), '--size', '600', '--seed', '21');
  mboxgen('bulk', second, '--count', String(COUNT), '--size', '600', '--seed', '22');
  // The generator numbers its Message-IDs from 1 in every file; the second file's own
  // tell its messages apart on the server.
  writeFileSync(second, readFileSync(second, 'latin1').replace(/^Message-ID: <gen/gm, 'Message-ID: <feb'), 'latin1');

  // Room for the first mailbox whole and about half of the second.
  const sizes = [...quotaSizes(first), ...quotaSizes(second).slice(0, COUNT / 2)];
  quota = Math.floor(sizes.reduce((a, b) => a + b, 0) / 1024);
  dovecot = await startDovecot({
    settings: [
      'mail_plugins = $mail_plugins quota',
      'protocol imap {\n  mail_plugins = $mail_plugins imap_quota\n}',
      `plugin {\n  quota = count:User quota\n  quota_rule = *:storage=${quota}K\n  quota_vsizes = yes\n}`,
    ],
  });
  keyring = await startKeyring(home);
  app = await startApp({ home, env: { SSL_CERT_FILE: dovecot.cert } });

  await importMailbox(app, first);
  assert.equal(await pressButton(app, 'Import Files'), true);
  await choose('Open File', second);
  await until('both mailboxes to be ready', () => page(`
    const rows = [...document.querySelectorAll('[data-testid=imported-files] tbody tr')];
    return rows.length === 2 && rows.every((r) => r.dataset.status === 'ready');`), { timeout: 30000 });
  await toEmailTab(app);
  await openImapForm(app);
  await fillImapForm(app, { username: 'user1', password: 'pw-user1', port: dovecot.port });
  await clickTestId(app, 'authenticate');
  assert.match(await until('the account', () => textOf(app, 'authenticated'), { timeout: 30000 }), /Authenticated as user1/);
});

after(async () => {
  await app?.stop();
  stopKeyring(keyring);
  await dovecot?.stop();
});

test('a send the server refuses past its quota is shown as failed, with what the server really stored', async () => {
  await clickTestId(app, 'destination-Archive');
  await clickTestId(app, 'send-messages');
  const heading = await until('the summary', () => textOf(app, 'send-summary-heading'), { timeout: 60000 });
  await until('the summary in view', () => shownWhole(app, 'send-summary'));
  await app.screenshot('refused-quota');

  const stored = dovecot.messages('user1', 'Archive').map((m) => m.id);
  const fromSecond = stored.filter((id) => id.startsWith('<feb')).length;
  const refused = 2 * COUNT - stored.length;
  // The quota held the first mailbox and refused part of the second, as it was sized to.
  assert.equal(stored.length - fromSecond, COUNT, `stored: ${stored.join(' ')}`);
  assert.ok(fromSecond > 0 && fromSecond < COUNT, `${fromSecond} of the second mailbox stored under ${quota} KB`);
  assert.equal(new Set(stored).size, stored.length);

  // Refused messages make the run a failure, never a success; the box is in the alert colour.
  assert.equal(heading, 'Send Failed - Partial Results');
  assert.equal(await textOf(app, 'send-error'), null);
  const tone = await page(`
    const [r, g, b] = getComputedStyle(document.querySelector('[data-testid=send-summary]')).backgroundColor.match(/\\d+/g).map(Number);
    return { r, g, b };`);
  assert.ok(tone.r > tone.g && tone.r > tone.b, `the box is ${JSON.stringify(tone)}, not red`);

  // The counts are what the server stored, of every message handled.
  assert.equal(await textOf(app, 'summary-total'), String(2 * COUNT));
  assert.equal(await textOf(app, 'summary-sent'), String(stored.length));
  const box = (await textOf(app, 'send-summary')).split('\n').map((l) => l.trim()).filter(Boolean);
  assert.ok(box.includes(`Total Messages Processed: ${2 * COUNT}`), box.join(' | '));
  assert.ok(box.includes(`Messages Sent: ${stored.length}`), box.join(' | '));

  // Both files are rows with their own counts, in the order sent; the second, whose
  // messages the server refused in part, still went out.
  const files = box.indexOf('Processed Files (2):');
  assert.ok(files >= 0, box.join(' | '));
  assert.deepEqual(box.slice(files + 1, files + 5), [FIRST, `${COUNT}/${COUNT}`, SECOND, `${fromSecond}/${COUNT}`]);

  // One error line per refused message: the file's name, a colon and a blank, and the
  // engine's line naming the message and carrying the server's own words; three shown,
  // the rest counted.
  const errors = box.indexOf(`Errors (${refused}):`);
  assert.ok(errors >= 0, box.join(' | '));
  const lines = box.slice(errors + 1);
  assert.equal(lines.length, 4, lines.join(' | '));
  // The server may take a later, smaller batch before it refuses an earlier message
  // alone, so the refused ones are found on the server, not counted off the front.
  const missing = Array.from({ length: COUNT }, (_, i) => i + 1).filter((k) => !stored.includes(`<feb${k}@example.com>`));
  const named = lines.slice(0, 3).map((line) => {
    const m = line.match(/^February\.mbox: Message (\d+) <feb(\d+)@example\.com>: \[OVERQUOTA\] Quota exceeded/);
    assert.ok(m && m[1] === m[2], line);
    return Number(m[1]);
  });
  assert.equal(new Set(named).size, 3, lines.join(' | '));
  assert.ok(named.every((k) => missing.includes(k)), `${named} among the refused ${missing}`);
  assert.equal(lines[3], `...and ${refused - 3} more errors`);
  await page(`const list = document.querySelector('[data-testid=send-summary] ul'); list.scrollTop = list.scrollHeight;`);
  await app.screenshot('refused-quota-errors');
  assert.equal(await textOf(app, 'send-messages'), null);
  assert.ok(await textOf(app, 'send-more'));
  assert.ok(await textOf(app, 'resume-last-send'));
});

test('a send whose login the server refuses fails its first file, sends no other, and says why', async () => {
  await clickTestId(app, 'send-more');
  // The password was changed on the server after the account was checked.
  const passwd = path.join(dovecot.dir, 'passwd');
  const users = readFileSync(passwd, 'utf8');
  writeFileSync(passwd, users.replace('user1:{PLAIN}pw-user1', 'user1:{PLAIN}changed'));
  // Dovecot reads the file again at most once a second.
  await until('the old password to be refused', () => !takes('pw-user1'));
  await clickTestId(app, 'destination-Custom');
  await typeInto(app, 'custom-folder', 'Refused');
  await clickTestId(app, 'send-messages');
  const heading = await until('the summary', () => textOf(app, 'send-summary-heading'), { timeout: 60000 });
  await until('the summary in view', () => shownWhole(app, 'send-summary'));
  await app.screenshot('refused-login');
  writeFileSync(passwd, users);
  await until('the password to be taken again', () => takes('pw-user1'));

  assert.equal(heading, 'Send Failed - Partial Results');
  const box = (await textOf(app, 'send-summary')).split('\n').map((l) => l.trim()).filter(Boolean);
  assert.equal(await textOf(app, 'summary-total'), '0');
  assert.equal(await textOf(app, 'summary-sent'), '0');
  // The first file failed and ended the loop: the second was never sent.
  const files = box.indexOf('Processed Files (1):');
  assert.ok(files >= 0, box.join(' | '));
  assert.deepEqual(box.slice(files + 1, files + 3), [FIRST, 'Failed']);
  const errors = box.indexOf('Errors (1):');
  assert.ok(errors >= 0, box.join(' | '));
  assert.equal(box.length, errors + 2, box.join(' | '));
  assert.match(box[errors + 1], /^January\.mbox: Authentication failed: \[AUTHENTICATIONFAILED\] /);
  assert.equal(dovecot.messages('user1', 'Refused').length, 0);
});
