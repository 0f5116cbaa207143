// A send that outlives the program: the engine and the program killed in the middle of
// a send, the runtime folder wiped as a logout wipes it, the program started again and
// "Resume Last Send" pressed: every message is on the server exactly once, and a second
// full send of the same mailbox adds nothing.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { alive, makeHome, startApp, until } from './lib/app.mjs';
import { startDovecot } from './lib/dovecot.mjs';
import { fillImapForm, holdSend, openEmailTab } from './lib/email_tab.mjs';
import { startKeyring, stopKeyring } from './lib/keyring.mjs';
import { mboxgen } from './lib/mailboxes.mjs';
import { childProcesses } from './lib/processes.mjs';
import { clickTestId, textOf, typeInto } from './lib/ui.mjs';

const COUNT = 8000;
const FOLDER = 'Restarted';

let app;
let home;
let runtime;
let mailbox;
let dovecot;
let keyring;

const page = (body, args = []) => app.session.execute(body, args);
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
const engineOf = (pid) => childProcesses(pid).find((p) => p.argv[0].endsWith('tamloEngine.exe'))?.pid ?? null;

// Starts the program, imports the mailbox, signs in and names the folder.
async function startSignedIn() {
  app = await startApp({ home, env: { SSL_CERT_FILE: dovecot.cert, XDG_RUNTIME_DIR: runtime } });
  await openEmailTab(app, mailbox);
  await clickTestId(app, 'service-imap');
  // Signed in again from the saved credentials, or the form to sign in with.
  await until('the IMAP form or its account', async () => (await textOf(app, 'authenticated')) || (await textOf(app, 'form-imap')), { timeout: 30000 });
  // Saved credentials may sign the tab in while the form is still shown: the form is
  // filled only while it stands, and the account that appears meanwhile is taken as it is.
  await until('an account or a filled form', async () => {
    if (await textOf(app, 'authenticated')) return true;
    try {
      await fillImapForm(app, { username: 'user2', password: 'pw-user2', port: dovecot.port }, { replace: true });
    } catch {
      return false;
    }
    if (await textOf(app, 'authenticated')) return true;
    return page(`
      const b = document.querySelector('[data-testid="authenticate"]');
      if (!b || b.disabled) return false;
      b.click();
      return true;`);
  }, { timeout: 60000, every: 500 });
  const signed = await until('the sign-in to end', async () => (await textOf(app, 'authenticated')) || (await textOf(app, 'auth-error')), { timeout: 60000 });
  assert.match(signed, /Authenticated as user2/);
  await clickTestId(app, 'destination-Custom');
  await typeInto(app, 'custom-folder', FOLDER, { replace: true });
}

before(async () => {
  home = makeHome('email-restart-home');
  runtime = path.join(home, 'runtime');
  mkdirSync(runtime, { mode: 0o700 });
  dovecot = await startDovecot();
  keyring = await startKeyring(home);
  const mail = path.join(home, 'mail');
  mkdirSync(mail);
  mailbox = path.join(mail, 'Outbox.mbox');
  mboxgen('bulk', mailbox, '--count', String(COUNT), '--size', '600', '--seed', '11');
});

after(async () => {
  await app?.stop();
  stopKeyring(keyring);
  await dovecot?.stop();
});

test('a send killed with the program resumes after a restart with each message once', async () => {
  await startSignedIn();
  await clickTestId(app, 'send-messages');
  await until('part of the send in its log', () => logCurrent() >= 300, { timeout: 120000, every: 10 });
  // Held, so the kill meets a running send.
  await holdSend(app);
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

  await startSignedIn();
  await clickTestId(app, 'resume-last-send');
  const resumed = await until('the resumed summary', () => textOf(app, 'send-summary-heading'), { timeout: 180000 });
  assert.equal(resumed, 'Messages Sent Successfully', await textOf(app, 'send-error'));
  let stored = ids();
  assert.equal(stored.length, COUNT);
  assert.equal(new Set(stored).size, COUNT);
  await app.screenshot('email-restart-resumed');

  // The same mailbox again, whole: the folder holds it all already.
  await clickTestId(app, 'send-more');
  await clickTestId(app, 'destination-Custom');
  await typeInto(app, 'custom-folder', FOLDER, { replace: true });
  await clickTestId(app, 'send-messages');
  const again = await until('the second summary', () => textOf(app, 'send-summary-heading'), { timeout: 180000 });
  assert.equal(again, 'Messages Sent Successfully', await textOf(app, 'send-error'));
  assert.equal(await textOf(app, 'summary-sent'), '0');
  assert.equal(await textOf(app, 'summary-already'), `${COUNT} already in the folder`);
  stored = ids();
  assert.equal(stored.length, COUNT);
  await app.screenshot('email-restart-sent-again');
});
