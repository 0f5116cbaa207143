// The e-mail tab in the real program: an IMAP account checked against a Dovecot on
// loopback, a mailbox sent whole, a send stopped and resumed with every message stored
// once, and a browser sign-in finished by a second start carrying the callback link.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { spawn } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';

import { alive, makeHome, runProgram, sleep, startApp, until } from './lib/app.mjs';
import { startDovecot } from './lib/dovecot.mjs';
import { fillImapForm, holdSend, openEmailTab, openImapForm } from './lib/email_tab.mjs';
import { startKeyring, stopKeyring } from './lib/keyring.mjs';
import { mboxgen } from './lib/mailboxes.mjs';
import { clickTestId, installUrlRecorder, shownWhole, textOf, typeInto, valueOf } from './lib/ui.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const COUNT = 3000;

let app;
let home;
let dovecot;
let keyring;
let tokens;
let tokenPort;
let tokenLog;
let opened;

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
const ids = (messages) => messages.map((m) => m.id);

before(async () => {
  home = makeHome('email-home');
  dovecot = await startDovecot();
  keyring = await startKeyring(home);
  tokens = await startTokenEndpoint();
  opened = installUrlRecorder(home);
  const mail = path.join(home, 'mail');
  mkdirSync(mail);
  mboxgen('bulk', path.join(mail, 'Outbox.mbox'), '--count', String(COUNT), '--size', '600', '--seed', '7');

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
  await openEmailTab(app, path.join(mail, 'Outbox.mbox'));
});

after(async () => {
  await app?.stop();
  if (tokens && alive(tokens.pid)) tokens.kill('SIGTERM');
  stopKeyring(keyring);
  await dovecot?.stop();
});

describe('sending to an IMAP server', () => {
  test('the account is checked by the engine: a wrong password is refused, the right one accepted', async () => {
    await openImapForm(app);
    await fillImapForm(app, { username: 'user1', password: 'wrong', port: dovecot.port });
    await app.screenshot('email-imap-form');
    await clickTestId(app, 'authenticate');
    const refused = await until('the refusal', () => textOf(app, 'auth-error'), { timeout: 30000 });
    assert.match(refused, /^Authentication Error - /);
    await app.screenshot('email-imap-refused');

    await typeInto(app, 'imap-password', '\uE003'.repeat(10) + 'pw-user1');
    assert.equal(await valueOf(app, 'imap-password'), 'pw-user1');
    await clickTestId(app, 'authenticate');
    const who = await until('the account', () => textOf(app, 'authenticated'), { timeout: 30000 });
    assert.match(who, /Authenticated as user1/);
    // The password is kept protected, never in clear, in the saved credentials, which are
    // written after the check without holding it.
    const saved = await until('the saved credentials', () => page(`return localStorage.getItem('auth:imap');`), { timeout: 60000 });
    assert.ok(!saved.includes('pw-user1'), saved);
  });

  test('a mailbox is sent with progress and arrives whole', async () => {
    await clickTestId(app, 'destination-Archive');
    await clickTestId(app, 'send-messages');
    // The count is "<current> of <total>", also "0 of 0" before the engine knows the total.
    const count = await until('the progress', () => textOf(app, 'send-progress-count'), { timeout: 20000 });
    assert.match(count, /^\d+ of \d+$/);
    // While the progress shows a total, the fill is as wide as the count says (a fast
    // send may end first: then there is nothing left to hold it against).
    const fill = await until('the fill to match the count', () => page(`
      const bar = document.querySelector('[data-testid=send-progress] .overflow-hidden');
      const count = document.querySelector('[data-testid=send-progress-count]');
      if (!bar || !count) return 'ended';
      const [current, total] = count.textContent.split(' of ').map(Number);
      const fill = bar.firstElementChild;
      if (total === 0) return fill.className.includes('indeterminate') ? 'moving' : null;
      return Math.abs(parseFloat(fill.style.width) - Math.min(100, (current / total) * 100)) < 0.01 ? 'matches' : null;`), { timeout: 20000 });
    assert.ok(['ended', 'moving', 'matches'].includes(fill), fill);
    await app.screenshot('email-sending');
    const heading = await until('the summary', () => textOf(app, 'send-summary-heading'), { timeout: 120000 });
    assert.equal(heading, 'Messages Sent Successfully');
    assert.equal(await textOf(app, 'summary-sent'), String(COUNT));
    // The outcome is brought into view, below the settings as it is.
    await until('the summary in view', () => shownWhole(app, 'send-summary'));
    await app.screenshot('email-sent');
    const stored = dovecot.messages('user1', 'Archive');
    assert.equal(stored.length, COUNT);
    assert.equal(new Set(ids(stored)).size, COUNT);
  });

  test('a stopped send, resumed, leaves every message there exactly once', async () => {
    const all = new Set(ids(dovecot.messages('user1', 'Archive')));
    await clickTestId(app, 'send-more');
    await clickTestId(app, 'destination-Custom');
    await typeInto(app, 'custom-folder', 'Resumed');
    await app.listen('send-started');
    await clickTestId(app, 'send-messages');
    // The engine's run is known before it is paused and stopped, so Stop ends a send that has begun.
    await app.waitForEvent('send-started', { timeout: 30000 });
    // Paused as soon as the run is known, so that Stop lands in the middle of it.
    await holdSend(app);
    await clickTestId(app, 'send-stop');
    const heading = await until('the cancelled summary', () => textOf(app, 'send-summary-heading'), { timeout: 30000 });
    assert.equal(heading, 'Send Cancelled - Partial Results');
    await until('the summary in view', () => shownWhole(app, 'send-summary'));
    await app.screenshot('email-stopped');
    const partial = dovecot.messages('user1', 'Resumed');
    assert.ok(partial.length < COUNT, `stopped after ${partial.length} messages`);

    await clickTestId(app, 'resume-last-send');
    const resumed = await until('the resumed summary', () => textOf(app, 'send-summary-heading'), { timeout: 120000 });
    assert.equal(resumed, 'Messages Sent Successfully', await textOf(app, 'send-error'));
    const stored = ids(dovecot.messages('user1', 'Resumed'));
    assert.equal(stored.length, COUNT);
    assert.deepEqual(new Set(stored), all);
    await app.screenshot('email-resumed');
  });

  test('the server presets and the supported services open from the IMAP form, light and dark', async () => {
    await clickTestId(app, 'sign-out');
    await until('the form again', () => textOf(app, 'form-imap'));
    assert.equal(await page(`return localStorage.getItem('auth:imap');`), null);
    await clickTestId(app, 'select-server');
    await typeInto(app, 'imap-search', 'bridge');
    assert.equal(await page(`return document.querySelectorAll('[data-testid="imap-preset"]').length;`), 2);
    await app.screenshot('email-imap-presets');
    await clickTestId(app, 'imap-modal-close');
    await clickTestId(app, 'open-supported-services');
    await app.screenshot('email-supported-services');
    await clickTestId(app, 'supported-got-it');
    await clickTestId(app, 'service-gmail');
    await app.screenshot('email-gmail-form');
    await page(`document.querySelector('button[aria-label="Switch to dark mode"]').click();`);
    await until('the dark class', () => page(`return document.documentElement.classList.contains('dark');`));
    await app.screenshot('email-gmail-form-dark');
    await clickTestId(app, 'service-imap');
    await clickTestId(app, 'select-server');
    await app.screenshot('email-imap-presets-dark');
    await clickTestId(app, 'imap-modal-close');
    await clickTestId(app, 'open-supported-services');
    await app.screenshot('email-supported-services-dark');
    await clickTestId(app, 'supported-got-it');
    await page(`document.querySelector('button[aria-label="Switch to light mode"]').click();`);
  });
});

test('a sign-in without provider settings opens nothing and says where they go', async () => {
  await clickTestId(app, 'service-office365');
  const before = opened().length;
  await clickTestId(app, 'signin-microsoft');
  const said = await until('the text', () => textOf(app, 'signin-notice'), { timeout: 15000 });
  // Nothing was tried: no authentication error, the provider asked for and the program's settings file.
  assert.match(said.trim(), /^Sign-in with Microsoft is not set up in this copy of the program\. Its provider settings go in \/\S+\/Ferrowind\/oauth\.json, as the README describes; the program reads them at start\.$/);
  assert.equal(await textOf(app, 'auth-error'), null);
  assert.equal(opened().length, before);
  await app.screenshot('email-signin-not-set-up');
});

test('a browser sign-in is finished by a second start carrying the callback link', async () => {
  await clickTestId(app, 'service-gmail');
  await until('the Gmail form', () => textOf(app, 'form-gmail'));
  // The provider's settings come from the program's settings file, not from the build.
  await clickTestId(app, 'signin-google');
  const url = new URL(await until('the browser to be asked', () => opened().find((u) => u.startsWith('https://localhost/authorize')), { timeout: 15000 }));
  assert.equal(url.searchParams.get('client_id'), 'e2e-client');
  assert.equal(url.searchParams.get('code_challenge_method'), 'S256');
  const state = url.searchParams.get('state');
  assert.match(state, /^[0-9a-f]{32}:radevodad-mbox$/);
  await app.screenshot('email-signin-waiting');

  // A forged state is refused before the code is used.
  const forged = await runProgram([`radevodad-mbox://oauth-callback?code=browser-code&state=${'0'.repeat(32)}%3Aradevodad-mbox&app=radevodad-mbox`], { home });
  assert.equal(forged.code, 0, forged.output);
  assert.match(await until('the refusal', () => textOf(app, 'auth-error'), { timeout: 15000 }), /State mismatch - possible CSRF attack/);
  assert.equal(existsSync(tokenLog), false);

  await clickTestId(app, 'signin-google');
  const second = await until('a second browser request', () => {
    const urls = opened().filter((u) => u.startsWith('https://localhost/authorize'));
    return urls.length === 2 ? new URL(urls[1]) : null;
  }, { timeout: 15000 });
  const link = `radevodad-mbox://oauth-callback?code=browser-code&state=${encodeURIComponent(second.searchParams.get('state'))}&app=radevodad-mbox`;
  const handed = await runProgram([link], { home });
  assert.equal(handed.code, 0, handed.output);
  const who = await until('the signed-in account', async () => {
    const t = await textOf(app, 'authenticated');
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
