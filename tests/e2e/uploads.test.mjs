// Many IMAP uploads in a row, as a user makes them, some of them held past the time
// after which WebKit lets go of its shared script context (10 s without use): every
// upload arrives whole, every answer to the page is made in the context WebKit reads it
// in, and the program is still there once WebKit has let go of that context as well.
import assert from 'node:assert/strict';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, test } from 'node:test';

import { alive, endings, makeHome, programEnv, sleep, startApp, until } from './lib/app.mjs';
import { choose } from './lib/dialogs.mjs';
import { startDovecot } from './lib/dovecot.mjs';
import { GatedEngine } from './lib/gated_engine.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const COUNT = 40;
const UPLOADS = Number(process.env.RADEVODAD_E2E_UPLOADS || 10);
// Longer than WebKit keeps an unused context.
const PAST_WEBKIT_HOLD = 11000;
const held = (i) => i % 3 === 0;

let app;
let home;
let dovecot;
let keyring;
let gate;
let watch;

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
  return true;`, [id]), { timeout: 30000 });
const textOf = (id) => page(`return document.querySelector('[data-testid="' + arguments[0] + '"]')?.innerText ?? null;`, [id]);

async function typeInto(id, value, { clear = false } = {}) {
  await until(`${id} to be shown`, () => page(`return !!document.querySelector('[data-testid="' + arguments[0] + '"]');`, [id]), { timeout: 30000 });
  const el = await app.session.cmd('POST', '/element', { using: 'css selector', value: `[data-testid="${id}"]` });
  const ref = Object.values(el)[0];
  if (clear) await app.session.cmd('POST', `/element/${ref}/clear`, {});
  await app.session.cmd('POST', `/element/${ref}/value`, { text: value });
}

// The lines of the reply watch: "ok", or "foreign: ..." for an answer made in a context
// other than the one WebKit reads it in.
const watched = () => (existsSync(watch) ? readFileSync(watch, 'utf8').split('\n').filter(Boolean) : []);

before(async () => {
  home = makeHome('uploads-home');
  dovecot = await startDovecot();
  keyring = await startKeyring();
  const mail = path.join(home, 'mail');
  mkdirSync(mail);
  const mboxgen = path.join(path.dirname(process.env.RADEVODAD_E2E_PROGRAM), 'mboxgen');
  execFileSync(mboxgen, ['bulk', path.join(mail, 'Outbox.mbox'), '--count', String(COUNT), '--size', '600', '--seed', '11'], { stdio: 'ignore' });

  const watcher = path.join(home, 'reply_watch.so');
  execFileSync('cc', ['-shared', '-fPIC', '-O1', '-o', watcher, path.join(here, 'lib/reply_watch.c'), '-ldl']);
  watch = path.join(home, 'reply-watch.log');
  gate = new GatedEngine(path.join(home, 'gated'));
  app = await startApp({
    home,
    program: gate.program,
    env: { SSL_CERT_FILE: dovecot.cert, LD_PRELOAD: watcher, RADEVODAD_REPLY_WATCH: watch, ...gate.env },
  });
  await until('the Import step', () => page('return !!document.querySelector("[data-testid=import-screen]")'), { timeout: 15000 });
  assert.equal(await clickButton('Import Files'), true);
  await choose('Open File', path.join(mail, 'Outbox.mbox'));
  await until('the mailbox to be ready', () => page(
    `return [...document.querySelectorAll('[data-testid=imported-files] tbody tr')].some((r) => r.dataset.status === 'ready');`), { timeout: 30000 });
  await until('the Explorer step', async () => (await clickButton('Next')) && page('return !document.querySelector("[data-testid=import-screen]")'));
  await until('the Convert step', async () => {
    await clickButton('Next');
    return page('return !!document.querySelector("[data-testid=convert-screen]")');
  }, { timeout: 20000 });
  await until('the e-mail tab', async () => (await clickButton('Export to Email Client')) && page('return !!document.querySelector("[data-testid=email-panel]")'));

  await clickTestId('service-imap');
  await until('the IMAP form', () => textOf('form-imap'));
  await typeInto('imap-username', 'user1');
  await typeInto('imap-password', 'pw-user1');
  await typeInto('imap-server', 'localhost');
  await typeInto('imap-port', String(dovecot.port));
  await clickTestId('authenticate');
  assert.match(await until('the account', () => textOf('authenticated'), { timeout: 30000 }), /Authenticated as user1/);
});

after(async () => {
  gate?.release();
  await app?.stop();
  if (keyring && alive(keyring.pid)) keyring.kill('SIGTERM');
  await dovecot?.stop();
});

test(`${UPLOADS} uploads in a row arrive whole, and the program outlives them`, async () => {
  for (let i = 0; i < UPLOADS; i++) {
    const folder = `Run${i}`;
    if (i > 0) await clickTestId('send-more');
    await clickTestId('destination-Custom');
    await typeInto('custom-folder', folder, { clear: true });
    // A held upload keeps its call open, with nothing else going on, until WebKit has
    // let go of the context the call came in.
    if (held(i)) gate.hold(1, '--json');
    await clickTestId('send-messages');
    if (held(i)) {
      await gate.waitHeld();
      await sleep(PAST_WEBKIT_HOLD);
      gate.release();
    }
    const heading = await until(`the summary of upload ${i}`, () => textOf('send-summary-heading'), { timeout: 120000 });
    assert.equal(heading, 'Messages Sent Successfully', `upload ${i}: ${await textOf('send-error')}`);
    assert.equal(await textOf('summary-sent'), String(COUNT), `upload ${i}`);
    assert.equal(dovecot.messages('user1', folder).length, COUNT, `upload ${i}`);
    assert.ok(app.alive(), `the program ended after upload ${i}: ${endings().join('; ')}`);
  }
  // WebKit lets go of the context that read the last answers; the program goes on.
  await sleep(PAST_WEBKIT_HOLD);
  assert.deepEqual(await app.invoke('greet', { name: 'Ann' }), { ok: true, value: "Hello, Ann! You've been greeted from C++!" });
  assert.ok(app.alive(), endings().join('; '));
  assert.deepEqual(endings(), []);

  const lines = watched();
  assert.ok(lines.length >= UPLOADS, `the reply watch saw ${lines.length} replies`);
  assert.deepEqual(lines.filter((l) => l !== 'ok'), []);
});
