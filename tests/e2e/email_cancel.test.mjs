// A credential check against an IMAP server that answers one byte a second: the window
// keeps answering while the check waits, and Cancel gives the form back at once while
// the check's engine runs on until its own answer deadline ends it. A check is no
// operation: pst_cancel does not find it.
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
// The engine's deadline for a whole answer: what ends a check's run after a Cancel.
const ANSWER_MS = 30000;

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
    env: { TAMLO_IMAP_CONNECT_MS: DAY_MS, TAMLO_IMAP_SILENCE_MS: DAY_MS, TAMLO_IMAP_ANSWER_MS: String(ANSWER_MS) },
  });
  await openEmailTab(app, path.join(mail, 'Outbox.mbox'));
});

after(async () => {
  await app?.stop();
  await server?.stop();
});

test('a check against a trickling server leaves the window answering; Cancel gives the form back and leaves the engine to its end', async () => {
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
  // The page only stops waiting: the engine still waits on the server.
  assert.ok(alive(engine), 'the cancel ended the check\'s engine');
  assert.ok(server.trickling(), 'the check no longer waits on the server');
  const cancelled = 'Authentication Error - IMAP authentication failed: Authentication cancelled by user.';
  assert.equal((await textOf(app, 'auth-error')).replace(/\s+/g, ' ').trim(), cancelled);
  // Its own answer deadline ends it; its answer has no one to go to.
  await until('the check\'s engine to end by itself', () => !alive(engine), { timeout: 4 * ANSWER_MS });
  await until('the server to see the connection close', () => server.state.open === 0, { timeout: 30000 });
  assert.equal((await textOf(app, 'auth-error')).replace(/\s+/g, ' ').trim(), cancelled);
  assert.equal(await valueOf(app, 'imap-username'), 'user1');
  assert.equal(await valueOf(app, 'imap-server'), 'localhost');
  assert.equal(await textOf(app, 'authenticated'), null);
  await app.screenshot('email-check-cancelled');
});

test('pst_cancel finds no check, whatever id it is given, and the check answers when its engine ends', async () => {
  const connections = server.state.connections;
  // A key that no argument of the command names changes nothing.
  await app.session.execute(`
    window.__check = { settled: false };
    window.__SHELL__.invoke('validate_credentials', {
      emailService: 'imap', username: 'user1', password: 'pw-user1', server: 'localhost', destinationFolder: 'INBOX',
      tenantId: '', clientId: '', clientSecret: '', port: arguments[0], useSsl: false, useOauth: false,
      oauthToken: '', refreshToken: '', validationId: 'validate_e2e_1',
    }).then((v) => Object.assign(window.__check, { settled: true, ok: true, value: v }),
            (e) => Object.assign(window.__check, { settled: true, ok: false, value: e }));`, [String(server.port)]);
  await until('the check to wait on the server', () => server.state.connections > connections && server.trickling(), { timeout: 60000 });
  const [engine] = await until('the check\'s engine', () => {
    const list = enginesOf(app.pid);
    return list.length === 1 ? list : null;
  }, { timeout: 30000 });
  for (const id of ['validate_e2e_1', 'validate_1', 'conv_1'])
    assert.deepEqual(await app.invoke('pst_cancel', { conversionId: id }), { ok: false, value: 'No active operation found for the given ID' }, id);
  assert.ok(alive(engine));
  const check = await until('the check to answer', async () => {
    const c = await page('return window.__check;');
    return c.settled ? c : null;
  }, { timeout: 4 * ANSWER_MS });
  assert.equal(check.ok, true, JSON.stringify(check));
  assert.equal(check.value.Success ?? check.value.success ?? false, false, JSON.stringify(check));
  await until('no check\'s engine left', () => enginesOf(app.pid).length === 0, { timeout: 30000 });
});
