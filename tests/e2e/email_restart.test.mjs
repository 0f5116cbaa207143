// A send that outlives the program: the engine and the program killed in the middle of
// a send, the runtime folder wiped as a logout wipes it, the program started again and
// "Resume Last Send" pressed: every message is on the server exactly once, and a second
// full send of the same mailbox adds nothing.
import assert from 'node:assert/strict';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { PROGRAM, alive, makeHome, programEnv, startApp, until } from './lib/app.mjs';
import { choose } from './lib/dialogs.mjs';
import { startDovecot } from './lib/dovecot.mjs';

const MBOXGEN = path.join(path.dirname(PROGRAM), 'mboxgen');
const COUNT = 8000;
const FOLDER = 'Restarted';

let app;
let home;
let runtime;
let mailbox;
let dovecot;
let keyring;

async function startKeyring() {
  const daemon = spawn('gnome-keyring-daemon', ['--foreground', '--unlock', '--components=secrets'], {
    env: programEnv(home),
    stdio: ['pipe', 'ignore', 'ignore'],
  });
  daemon.stdin.end('\n');
  await until('the login keyring', () => existsSync(path.join(home, '.local/share/keyrings/login.keyring')), { timeout: 15000 });
  await until('the keyring on the bus', async () => {
    const r = spawnSync('dbus-send', ['--session', '--print-reply', '--dest=org.freedesktop.DBus', '/org/freedesktop/DBus',
      'org.freedesktop.DBus.NameHasOwner', 'string:org.freedesktop.secrets'], { encoding: 'utf8' });
    return /boolean true/.test(r.stdout);
  }, { timeout: 15000 });
  return daemon;
}

const page = (body, args = []) => app.session.execute(body, args);
const clickButton = (label) => page(`
  const b = [...document.querySelectorAll('button')].find((e) => e.textContent.trim() === arguments[0] && !e.disabled);
  if (!b) return false;
  b.click();
  return true;`, [label]);
const clickTestId = (id) => until(`${id} to be clickable`, () => page(`
  const e = document.querySelector('[data-testid="' + arguments[0] + '"]');
  if (!e || e.disabled) return false;
  e.click();
  return true;`, [id]));
const textOf = (id) => page(`return document.querySelector('[data-testid="' + arguments[0] + '"]')?.innerText ?? null;`, [id]);

async function typeInto(id, value) {
  const el = await app.session.cmd('POST', '/element', { using: 'css selector', value: `[data-testid="${id}"]` });
  // End and backspaces first, so a value the form kept from before is replaced.
  await app.session.cmd('POST', `/element/${Object.values(el)[0]}/value`, { text: '\uE010' + '\uE003'.repeat(64) + value });
}

// The furthest `current` among the send logs, which live beside the checkpoints.
function logCurrent() {
  const dir = path.join(home, '.config', 'Ferrowind', 'checkpoints');
  let best = -1;
  for (const name of existsSync(dir) ? readdirSync(dir) : []) {
    if (!/^pst_send_log_.*\.json$/.test(name)) continue;
    try {
      best = Math.max(best, JSON.parse(readFileSync(path.join(dir, name), 'utf8')).current);
    } catch {
      // being replaced
    }
  }
  return best;
}

const ids = () => dovecot.messages('user2', FOLDER).map((m) => m.id);

// The engine the program started: a child of the program's process.
function engineOf(pid) {
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const parent = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      const exe = readFileSync(`/proc/${entry}/cmdline`, 'utf8').split('\0')[0];
      if (parent === pid && exe.endsWith('tamloEngine.exe')) return Number(entry);
    } catch {
      // gone meanwhile
    }
  }
  return null;
}

// Starts the program, imports the mailbox, signs in and names the folder.
async function openEmailTab() {
  app = await startApp({ home, env: { SSL_CERT_FILE: dovecot.cert, XDG_RUNTIME_DIR: runtime } });
  await until('the Import step', () => page('return !!document.querySelector("[data-testid=import-screen]")'), { timeout: 15000 });
  assert.equal(await clickButton('Import Files'), true);
  await choose('Open File', mailbox);
  await until('the mailbox to be ready', () => page(
    `return [...document.querySelectorAll('[data-testid=imported-files] tbody tr')].some((r) => r.dataset.status === 'ready');`), { timeout: 30000 });
  await until('the Explorer step', async () => (await clickButton('Next')) && page('return !document.querySelector("[data-testid=import-screen]")'));
  await until('the Convert step', async () => {
    await clickButton('Next');
    return page('return !!document.querySelector("[data-testid=convert-screen]")');
  }, { timeout: 20000 });
  await until('the e-mail tab', async () => (await clickButton('Export to Email Client')) && page('return !!document.querySelector("[data-testid=email-panel]")'));
  await clickTestId('service-imap');
  // Signed in again from the saved credentials, or the form to sign in with.
  await until('the IMAP form or its account', async () => (await textOf('authenticated')) || (await textOf('form-imap')), { timeout: 30000 });
  // Saved credentials may sign the tab in while the form is still shown: the form is
  // filled only while it stands, and the account that appears meanwhile is taken as it is.
  await until('an account or a filled form', async () => {
    if (await textOf('authenticated')) return true;
    try {
      await typeInto('imap-username', 'user2');
      await typeInto('imap-password', 'pw-user2');
      await typeInto('imap-server', 'localhost');
      await typeInto('imap-port', String(dovecot.port));
    } catch {
      return false;
    }
    if (await textOf('authenticated')) return true;
    return page(`
      const b = document.querySelector('[data-testid="authenticate"]');
      if (!b || b.disabled) return false;
      b.click();
      return true;`);
  }, { timeout: 60000, every: 500 });
  const signed = await until('the sign-in to end', async () => (await textOf('authenticated')) || (await textOf('auth-error')), { timeout: 60000 });
  assert.match(signed, /Authenticated as user2/);
  await clickTestId('destination-Custom');
  await typeInto('custom-folder', FOLDER);
}

before(async () => {
  home = makeHome('email-restart-home');
  runtime = path.join(home, 'runtime');
  mkdirSync(runtime, { mode: 0o700 });
  dovecot = await startDovecot();
  keyring = await startKeyring();
  const mail = path.join(home, 'mail');
  mkdirSync(mail);
  mailbox = path.join(mail, 'Outbox.mbox');
  execFileSync(MBOXGEN, ['bulk', mailbox, '--count', String(COUNT), '--size', '600', '--seed', '11'], { stdio: 'ignore' });
});

after(async () => {
  await app?.stop();
  if (keyring && alive(keyring.pid)) keyring.kill('SIGTERM');
  await dovecot?.stop();
});

test('a send killed with the program resumes after a restart with each message once', async () => {
  await openEmailTab();
  await clickTestId('send-messages');
  await until('part of the send in its log', () => logCurrent() >= 300, { timeout: 120000, every: 10 });
  // Held, so the kill meets a running send.
  await until('the pause to hold', async () => {
    await page(`document.querySelector('[data-testid="send-pause"]')?.click();`);
    return textOf('send-resume');
  }, { timeout: 20000, every: 20 });
  const engine = engineOf(app.pid);
  assert.ok(engine, 'the engine of the send');
  process.kill(engine, 'SIGKILL');
  process.kill(app.pid, 'SIGKILL');
  await until('the engine to end', () => !alive(engine), { timeout: 15000 });
  await app.stop();
  const partial = ids().length;
  assert.ok(partial > 0 && partial < COUNT, `killed after ${partial} messages`);
  // A logout empties the runtime folder.
  for (const name of readdirSync(runtime)) rmSync(path.join(runtime, name), { recursive: true, force: true });

  await openEmailTab();
  await clickTestId('resume-last-send');
  const resumed = await until('the resumed summary', () => textOf('send-summary-heading'), { timeout: 180000 });
  assert.equal(resumed, 'Messages Sent Successfully', await textOf('send-error'));
  let stored = ids();
  assert.equal(stored.length, COUNT);
  assert.equal(new Set(stored).size, COUNT);
  await app.screenshot('email-restart-resumed');

  // The same mailbox again, whole: the folder holds it all already.
  await clickTestId('send-more');
  await clickTestId('destination-Custom');
  await typeInto('custom-folder', FOLDER);
  await clickTestId('send-messages');
  const again = await until('the second summary', () => textOf('send-summary-heading'), { timeout: 180000 });
  assert.equal(again, 'Messages Sent Successfully', await textOf('send-error'));
  assert.equal(await textOf('summary-sent'), '0');
  assert.equal(await textOf('summary-already'), `${COUNT} already in the folder`);
  stored = ids();
  assert.equal(stored.length, COUNT);
  await app.screenshot('email-restart-sent-again');
});
