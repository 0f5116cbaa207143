// Many IMAP uploads in a row, as a user makes them, some of them held past the time
// after which WebKit lets go of its shared script context (10 s without use): every
// upload arrives whole, every answer to the page is made in the context WebKit reads it
// in, and the program is still there once WebKit has let go of that context as well.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, test } from 'node:test';

import { endings, makeHome, sleep, startApp, until } from './lib/app.mjs';
import { startDovecot } from './lib/dovecot.mjs';
import { fillImapForm, openEmailTab, openImapForm } from './lib/email_tab.mjs';
import { GatedEngine } from './lib/gated_engine.mjs';
import { startKeyring, stopKeyring } from './lib/keyring.mjs';
import { mboxgen } from './lib/mailboxes.mjs';
import { clickTestId, textOf, typeInto } from './lib/ui.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const COUNT = 40;
const UPLOADS = Number(process.env.RADEVODAD_E2E_UPLOADS || 10);
// Longer than WebKit keeps an unused context.
const PAST_WEBKIT_HOLD = 11000;
const held = (i) => i % 3 === 0;
// How long a control of the e-mail tab may take to appear.
const CONTROL_WAIT = 30000;

let app;
let home;
let dovecot;
let keyring;
let gate;
let watch;

const click = (id) => clickTestId(app, id, { timeout: CONTROL_WAIT });

// The lines of the reply watch: "ok", or "foreign: ..." for an answer made in a context
// other than the one WebKit reads it in.
const watched = () => (existsSync(watch) ? readFileSync(watch, 'utf8').split('\n').filter(Boolean) : []);

before(async () => {
  home = makeHome('uploads-home');
  dovecot = await startDovecot();
  keyring = await startKeyring(home);
  const mail = path.join(home, 'mail');
  mkdirSync(mail);
  mboxgen('bulk', path.join(mail, 'Outbox.mbox'), '--count', String(COUNT), '--size', '600', '--seed', '11');

  const watcher = path.join(home, 'reply_watch.so');
  execFileSync('cc', ['-shared', '-fPIC', '-O1', '-o', watcher, path.join(here, 'lib/reply_watch.c'), '-ldl']);
  watch = path.join(home, 'reply-watch.log');
  gate = new GatedEngine(path.join(home, 'gated'));
  app = await startApp({
    home,
    program: gate.program,
    env: { SSL_CERT_FILE: dovecot.cert, LD_PRELOAD: watcher, RADEVODAD_REPLY_WATCH: watch, ...gate.env },
  });
  await openEmailTab(app, path.join(mail, 'Outbox.mbox'));

  await openImapForm(app, { timeout: CONTROL_WAIT });
  await fillImapForm(app, { username: 'user1', password: 'pw-user1', port: dovecot.port }, { shown: CONTROL_WAIT });
  await click('authenticate');
  assert.match(await until('the account', () => textOf(app, 'authenticated'), { timeout: 30000 }), /Authenticated as user1/);
});

after(async () => {
  gate?.release();
  await app?.stop();
  stopKeyring(keyring);
  await dovecot?.stop();
});

test(`${UPLOADS} uploads in a row arrive whole, and the program outlives them`, async () => {
  for (let i = 0; i < UPLOADS; i++) {
    const folder = `Run${i}`;
    if (i > 0) await click('send-more');
    await click('destination-Custom');
    await typeInto(app, 'custom-folder', folder, { clear: true, shown: CONTROL_WAIT });
    // A held upload keeps its call open, with nothing else going on, until WebKit has
    // let go of the context the call came in.
    if (held(i)) gate.hold(1, '--json');
    await click('send-messages');
    if (held(i)) {
      await gate.waitHeld();
      await sleep(PAST_WEBKIT_HOLD);
      gate.release();
    }
    const heading = await until(`the summary of upload ${i}`, () => textOf(app, 'send-summary-heading'), { timeout: 120000 });
    assert.equal(heading, 'Messages Sent Successfully', `upload ${i}: ${await textOf(app, 'send-error')}`);
    assert.equal(await textOf(app, 'summary-sent'), String(COUNT), `upload ${i}`);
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
