// The e-mail tab in the real program: an IMAP account checked against a Dovecot on
// loopback, a mailbox sent whole, a send stopped and resumed with every message stored
// once, and a browser sign-in finished by a second start carrying the callback link.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';

import { PROGRAM, alive, makeHome, programEnv, runProgram, sleep, startApp, until } from './lib/app.mjs';
import { choose } from './lib/dialogs.mjs';
import { startDovecot } from './lib/dovecot.mjs';
import { installUrlRecorder } from './lib/ui.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const MBOXGEN = path.join(path.dirname(PROGRAM), 'mboxgen');
const COUNT = 3000;
const IMPORT_FILES = 'Import Files';

let app;
let home;
let dovecot;
let keyring;
let tokens;
let tokenPort;
let tokenLog;
let opened;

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

function startTokenEndpoint() {
  tokenLog = path.join(home, 'token-requests.log');
  const child = spawn('python3', [path.join(here, '../signin/token_endpoint.py'), dovecot.cert, dovecot.key, tokenLog],
    { stdio: ['ignore', 'pipe', 'ignore'] });
  return new Promise((resolve, reject) => {
    child.stdout.once('data', (d) => {
      tokenPort = Number(String(d).trim().split('\n')[0]);
      resolve(child);
    });
    child.once('exit', () => reject(new Error('the token endpoint ended')));
  });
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
  await app.session.cmd('POST', `/element/${Object.values(el)[0]}/value`, { text: value });
}

const ids = (messages) => messages.map((m) => m.id);

before(async () => {
  home = makeHome('email-home');
  dovecot = await startDovecot();
  keyring = await startKeyring();
  tokens = await startTokenEndpoint();
  opened = installUrlRecorder(home);
  const mail = path.join(home, 'mail');
  mkdirSync(mail);
  execFileSync(MBOXGEN, ['bulk', path.join(mail, 'Outbox.mbox'), '--count', String(COUNT), '--size', '600', '--seed', '7'], { stdio: 'ignore' });

  // Google's client as a distributor would give it, in the file the program reads at
  // start; Microsoft's is left out.
  const settings = path.join(home, '.config', 'Ferrowind', 'oauth.json');
  mkdirSync(path.dirname(settings), { recursive: true });
  writeFileSync(settings, JSON.stringify({
    redirectUri: 'https://localhost/redirect',
    google: {
      clientId: 'e2e-client',
      clientSecret: 'e2e-client-secret',
      authorizationEndpoint: 'https://localhost/authorize',
      tokenEndpoint: `https://localhost:${tokenPort}/token`,
    },
  }), { mode: 0o600 });
  chmodSync(settings, 0o600);

  app = await startApp({ home, env: { SSL_CERT_FILE: dovecot.cert } });
  await until('the Import step', () => page('return !!document.querySelector("[data-testid=import-screen]")'), { timeout: 15000 });
  assert.equal(await clickButton(IMPORT_FILES), true);
  await choose('Open File', path.join(mail, 'Outbox.mbox'));
  await until('the mailbox to be ready', () => page(
    `return [...document.querySelectorAll('[data-testid=imported-files] tbody tr')].some((r) => r.dataset.status === 'ready');`), { timeout: 30000 });
  await until('the Explorer step', async () => (await clickButton('Next')) && page('return !document.querySelector("[data-testid=import-screen]")'));
  await until('the Convert step', async () => {
    await clickButton('Next');
    return page('return !!document.querySelector("[data-testid=convert-screen]")');
  }, { timeout: 20000 });
  await until('the e-mail tab', async () => (await clickButton('Export to Email Client')) && page('return !!document.querySelector("[data-testid=email-panel]")'));
});

after(async () => {
  await app?.stop();
  if (tokens && alive(tokens.pid)) tokens.kill('SIGTERM');
  if (keyring && alive(keyring.pid)) keyring.kill('SIGTERM');
  await dovecot?.stop();
});

describe('sending to an IMAP server', () => {
  test('the account is checked by the engine: a wrong password is refused, the right one accepted', async () => {
    await clickTestId('service-imap');
    await until('the IMAP form', () => textOf('form-imap'));
    await typeInto('imap-username', 'user1');
    await typeInto('imap-password', 'wrong');
    await typeInto('imap-server', 'localhost');
    await typeInto('imap-port', String(dovecot.port));
    await app.screenshot('email-imap-form');
    await clickTestId('authenticate');
    const refused = await until('the refusal', () => textOf('auth-error'), { timeout: 30000 });
    assert.match(refused, /^Authentication Error - /);
    await app.screenshot('email-imap-refused');

    await typeInto('imap-password', '\uE003'.repeat(10) + 'pw-user1');
    assert.equal(await page(`return document.querySelector('[data-testid="imap-password"]').value;`), 'pw-user1');
    await clickTestId('authenticate');
    const who = await until('the account', () => textOf('authenticated'), { timeout: 30000 });
    assert.match(who, /Authenticated as user1/);
    // The password is kept protected, never in clear, in the saved credentials, which are
    // written after the check without holding it.
    const saved = await until('the saved credentials', () => page(`return localStorage.getItem('auth:imap');`), { timeout: 60000 });
    assert.ok(!saved.includes('pw-user1'), saved);
  });

  test('a mailbox is sent with progress and arrives whole', async () => {
    await clickTestId('destination-Archive');
    await clickTestId('send-messages');
    await until('the progress', () => textOf('send-progress'), { timeout: 20000 });
    await app.screenshot('email-sending');
    const heading = await until('the summary', () => textOf('send-summary-heading'), { timeout: 120000 });
    assert.equal(heading, 'Messages Sent Successfully');
    assert.equal(await textOf('summary-sent'), String(COUNT));
    await app.screenshot('email-sent');
    const stored = dovecot.messages('user1', 'Archive');
    assert.equal(stored.length, COUNT);
    assert.equal(new Set(ids(stored)).size, COUNT);
  });

  test('a stopped send, resumed, leaves every message there exactly once', async () => {
    const all = new Set(ids(dovecot.messages('user1', 'Archive')));
    await clickTestId('send-more');
    await clickTestId('destination-Custom');
    await typeInto('custom-folder', 'Resumed');
    await app.listen('send-started');
    await clickTestId('send-messages');
    // The engine's run is known before it is paused and stopped, so Stop ends a send that has begun.
    await app.waitForEvent('send-started', { timeout: 30000 });
    // Paused as soon as the run is known, so that Stop lands in the middle of it.
    // Pause does nothing until the run's first event names it: pressed until it holds.
    await until('the pause to hold', async () => {
      await page(`document.querySelector('[data-testid="send-pause"]')?.click();`);
      return textOf('send-resume');
    }, { timeout: 20000, every: 20 });
    await clickTestId('send-stop');
    const heading = await until('the cancelled summary', () => textOf('send-summary-heading'), { timeout: 30000 });
    assert.equal(heading, 'Send Cancelled - Partial Results');
    await app.screenshot('email-stopped');
    const partial = dovecot.messages('user1', 'Resumed');
    assert.ok(partial.length < COUNT, `stopped after ${partial.length} messages`);

    await clickTestId('resume-last-send');
    const resumed = await until('the resumed summary', () => textOf('send-summary-heading'), { timeout: 120000 });
    assert.equal(resumed, 'Messages Sent Successfully', await textOf('send-error'));
    const stored = ids(dovecot.messages('user1', 'Resumed'));
    assert.equal(stored.length, COUNT);
    assert.deepEqual(new Set(stored), all);
    await app.screenshot('email-resumed');
  });

  test('the server presets and the supported services open from the IMAP form, light and dark', async () => {
    await clickTestId('sign-out');
    await until('the form again', () => textOf('form-imap'));
    assert.equal(await page(`return localStorage.getItem('auth:imap');`), null);
    await clickTestId('select-server');
    await typeInto('imap-search', 'bridge');
    assert.equal(await page(`return document.querySelectorAll('[data-testid="imap-preset"]').length;`), 2);
    await app.screenshot('email-imap-presets');
    await clickTestId('imap-modal-close');
    await clickTestId('open-supported-services');
    await app.screenshot('email-supported-services');
    await clickTestId('supported-got-it');
    await clickTestId('service-gmail');
    await app.screenshot('email-gmail-form');
    await page(`document.querySelector('button[aria-label="Switch to dark mode"]').click();`);
    await until('the dark class', () => page(`return document.documentElement.classList.contains('dark');`));
    await app.screenshot('email-gmail-form-dark');
    await clickTestId('service-imap');
    await clickTestId('select-server');
    await app.screenshot('email-imap-presets-dark');
    await clickTestId('imap-modal-close');
    await clickTestId('open-supported-services');
    await app.screenshot('email-supported-services-dark');
    await clickTestId('supported-got-it');
    await page(`document.querySelector('button[aria-label="Switch to light mode"]').click();`);
  });
});

test('a sign-in without provider settings opens nothing and says what to do instead', async () => {
  await clickTestId('service-office365');
  const before = opened().length;
  await clickTestId('signin-microsoft');
  const said = await until('the text', () => textOf('auth-error'), { timeout: 15000 });
  assert.match(said, /Sign-in for this service is not configured in this build; Gmail also works through "IMAP Server" with an app password\./);
  assert.equal(opened().length, before);
});

test('a browser sign-in is finished by a second start carrying the callback link', async () => {
  await clickTestId('service-gmail');
  await until('the Gmail form', () => textOf('form-gmail'));
  // The provider's settings come from the program's settings file, not from the build.
  await clickTestId('signin-google');
  const url = new URL(await until('the browser to be asked', () => opened().find((u) => u.startsWith('https://localhost/authorize')), { timeout: 15000 }));
  assert.equal(url.searchParams.get('client_id'), 'e2e-client');
  assert.equal(url.searchParams.get('code_challenge_method'), 'S256');
  const state = url.searchParams.get('state');
  assert.match(state, /^[0-9a-f]{32}:radevodad-mbox$/);
  await app.screenshot('email-signin-waiting');

  // A forged state is refused before the code is used.
  const forged = await runProgram([`radevodad-mbox://oauth-callback?code=browser-code&state=${'0'.repeat(32)}%3Aradevodad-mbox&app=radevodad-mbox`], { home });
  assert.equal(forged.code, 0, forged.output);
  assert.match(await until('the refusal', () => textOf('auth-error'), { timeout: 15000 }), /State mismatch - possible CSRF attack/);
  assert.equal(existsSync(tokenLog), false);

  await clickTestId('signin-google');
  const second = await until('a second browser request', () => {
    const urls = opened().filter((u) => u.startsWith('https://localhost/authorize'));
    return urls.length === 2 ? new URL(urls[1]) : null;
  }, { timeout: 15000 });
  const link = `radevodad-mbox://oauth-callback?code=browser-code&state=${encodeURIComponent(second.searchParams.get('state'))}&app=radevodad-mbox`;
  const handed = await runProgram([link], { home });
  assert.equal(handed.code, 0, handed.output);
  const who = await until('the signed-in account', async () => {
    const t = await textOf('authenticated');
    return /signed\.in@example\.com/.test(t ?? '') ? t : null;
  }, { timeout: 30000 });
  assert.match(who, /Authenticated as signed\.in@example\.com/);
  await app.screenshot('email-signed-in');

  const [request] = readFileSync(tokenLog, 'utf8').trim().split('\n').map((l) => JSON.parse(l));
  assert.equal(request.form.grant_type, 'authorization_code');
  assert.equal(request.form.client_secret, 'e2e-client-secret');
  assert.equal(createHash('sha256').update(request.form.code_verifier).digest('base64url'), second.searchParams.get('code_challenge'));
  const saved = await page(`return localStorage.getItem('auth:gmail');`);
  assert.ok(saved && !saved.includes('at-browser') && !saved.includes('e2e-client-secret'), saved);
  assert.match(saved, /"expiry":\d+/);
  await sleep(100);
});
