// A credential check against an IMAP server that answers one byte a second: the window
// keeps answering while the check waits, and Cancel ends the check's engine at once and
// gives the form back. The engine is given deadlines far beyond the test, so only the
// cancel can end its run.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { alive, makeHome, startApp, until } from './lib/app.mjs';
import { fillImapForm, openEmailTab, openImapForm } from './lib/email_tab.mjs';
import { startTricklingImap } from './lib/fake_imap.mjs';
import { mboxgen } from './lib/mailboxes.mjs';
import { childProcesses } from './lib/processes.mjs';
import { clickTestId, textOf, valueOf } from './lib/ui.mjs';

const DAY_MS = String(24 * 3600 * 1000);

let app;
let server;

const page = (body, args = []) => app.session.execute(body, args);
// The one-shot engine runs of the program now (not its long-lived service): its children
// of that name started with a request.
const enginesOf = (pid) => childProcesses(pid)
  .filter(({ pid: p, argv: [exe, verb] }) => exe.endsWith('tamloEngine.exe') && verb === '--json' && alive(p))
  .map((p) => p.pid);

before(async () => {
  server = await startTricklingImap();
  const home = makeHome('email-cancel-home');
  const mail = path.join(home, 'mail');
  mkdirSync(mail);
  mboxgen('bulk', path.join(mail, 'Outbox.mbox'), '--count', '3', '--size', '600', '--seed', '3');
  app = await startApp({
    home,
    env: { TAMLO_IMAP_CONNECT_MS: DAY_MS, TAMLO_IMAP_SILENCE_MS: DAY_MS, TAMLO_IMAP_ANSWER_MS: DAY_MS },
  });
  await openEmailTab(app, path.join(mail, 'Outbox.mbox'));
});

after(async () => {
  await app?.stop();
  await server?.stop();
});

test('a check against a trickling server leaves the window answering, and Cancel ends it at once', async () => {
  await openImapForm(app);
  await fillImapForm(app, { username: 'user1', password: 'pw-user1', port: server.port });
  if (await page(`return document.querySelector('[data-testid="imap-ssl"]').checked;`)) await clickTestId(app, 'imap-ssl');
  assert.deepEqual(enginesOf(app.pid), []);

  await clickTestId(app, 'authenticate');
  await until('the server to trickle its answer', () => server.trickling(), { timeout: 60000 });
  const [engine] = await until('the check\'s engine', () => {
    const list = enginesOf(app.pid);
    return list.length === 1 ? list : null;
  }, { timeout: 30000 });
  // The page paints its waiting state in a task of its own, which a busy machine may run
  // after the engine has started.
  await until('the waiting state', async () => (await textOf(app, 'authenticate')) === 'Authenticating...', { timeout: 30000 });

  // The window answers while the check waits on the server.
  const greeting = await app.invoke('greet', { name: 'e2e' });
  assert.equal(greeting.ok, true, JSON.stringify(greeting));
  assert.ok(server.trickling(), 'the check is still waiting');
  await app.screenshot('email-check-trickling');

  await clickTestId(app, 'auth-cancel');
  await until('the form to come back', async () => (await textOf(app, 'authenticate')) === 'Authenticate' && !(await textOf(app, 'auth-cancel')));
  // The engine is ended by the cancel: its only other way out is a day away.
  await until('the check\'s engine to end', () => !alive(engine), { timeout: 30000 });
  await until('the server to see the connection close', () => server.state.open === 0, { timeout: 30000 });
  // Only the cancel's own text: the dropped check never shows a failure of its own.
  assert.equal((await textOf(app, 'auth-error')).replace(/\s+/g, ' ').trim(),
    'Authentication Error - IMAP authentication failed: Authentication cancelled by user.');
  assert.equal(await valueOf(app, 'imap-username'), 'user1');
  assert.equal(await valueOf(app, 'imap-server'), 'localhost');
  assert.equal(await textOf(app, 'authenticated'), null);
  await app.screenshot('email-check-cancelled');
});

test('a check cancelled through its id answers as cancelled', async () => {
  const connections = server.state.connections;
  const id = 'validate_e2e_1';
  await app.session.execute(`
    window.__check = { settled: false };
    window.__SHELL__.invoke('validate_credentials', {
      emailService: 'imap', username: 'user1', password: 'pw-user1', server: 'localhost', destinationFolder: 'INBOX',
      tenantId: '', clientId: '', clientSecret: '', port: arguments[0], useSsl: false, useOauth: false,
      oauthToken: '', refreshToken: '', validationId: arguments[1],
    }).then((v) => Object.assign(window.__check, { settled: true, ok: true, value: v }),
            (e) => Object.assign(window.__check, { settled: true, ok: false, value: e }));`, [String(server.port), id]);
  await until('the second check to wait on the server', () => server.state.connections > connections && server.trickling(), { timeout: 60000 });
  const [engine] = await until('the check\'s engine', () => {
    const list = enginesOf(app.pid);
    return list.length === 1 ? list : null;
  }, { timeout: 30000 });
  const cancel = await app.invoke('pst_cancel', { conversionId: id });
  assert.deepEqual(cancel, { ok: true, value: 'Operation cancelled' });
  const check = await until('the check to answer', async () => {
    const c = await page('return window.__check;');
    return c.settled ? c : null;
  }, { timeout: 30000 });
  assert.deepEqual(check, { settled: true, ok: true, value: { error: 'Credential check cancelled' } });
  assert.equal(alive(engine), false);
});

test('a cancel that overtakes its check still ends it', async () => {
  // Sent in one go, the cancel may reach the program before the check has started its engine.
  const answers = await app.session.executeAsync(`
    const [port, done] = arguments;
    const args = (id) => ({
      emailService: 'imap', username: 'user1', password: 'pw-user1', server: 'localhost', destinationFolder: 'INBOX',
      tenantId: '', clientId: '', clientSecret: '', port, useSsl: false, useOauth: false,
      oauthToken: '', refreshToken: '', validationId: id,
    });
    const settle = (p) => p.then((v) => ({ ok: true, value: v }), (e) => ({ ok: false, value: e }));
    const runs = [1, 2, 3].map((i) => {
      const id = 'validate_e2e_overtaken_' + i;
      const check = settle(window.__SHELL__.invoke('validate_credentials', args(id)));
      const cancel = settle(window.__SHELL__.invoke('pst_cancel', { conversionId: id }));
      return Promise.all([check, cancel]);
    });
    Promise.all(runs).then(done);`, [String(server.port)]);
  for (const [check, cancel] of answers) {
    assert.deepEqual(cancel, { ok: true, value: 'Operation cancelled' });
    assert.deepEqual(check, { ok: true, value: { error: 'Credential check cancelled' } });
  }
  await until('no check\'s engine left', () => enginesOf(app.pid).length === 0, { timeout: 30000 });
  await until('no connection left at the server', () => server.state.open === 0, { timeout: 30000 });
});
