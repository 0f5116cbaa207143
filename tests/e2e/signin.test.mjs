// Sign-in links: a second start, or the desktop opening a radevodad-mbox:// link, reaches
// the running program's page as oauth-callback.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { PROGRAM, makeHome, programEnv, runProgram, sleep, startApp } from './lib/app.mjs';

const LINK = 'radevodad-mbox://oauth-callback?code=abc&state=s&app=radevodad-mbox';

function run(cmd, args, env) {
  return new Promise((resolve) => {
    let output = '';
    const child = spawn(cmd, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
    child.stdout.on('data', (d) => (output += d));
    child.stderr.on('data', (d) => (output += d));
    child.on('exit', (code) => resolve({ code, output }));
  });
}

test('a second start hands its sign-in links to the page as oauth-callback, in order', async () => {
  const home = makeHome();
  const app = await startApp({ home });
  try {
    await app.listen('oauth-callback');
    const second = await runProgram([
      '--not-a-link',
      LINK,
      'RADEVODAD-MBOX://oauth-callback?code=upper&app=radevodad-mbox',
      'radevodad-mbox:/',
      'radevodad-mbox://oauth-callback?error=access_denied&state=t',
    ], { home });
    assert.equal(second.code, 0, second.output);
    const events = await app.waitForEvent('oauth-callback', { count: 2 });
    await sleep(500);
    assert.equal((await app.events('oauth-callback')).length, 2);
    assert.deepEqual(events.map((e) => e.payload), [
      { app: 'radevodad-mbox', code: 'abc', state: 's', success: true },
      { app: null, code: null, error: 'access_denied', state: 't' },
    ]);
    // The program's log names the link but never its code.
    const log = readFileSync(app.log, 'utf8');
    assert.match(log, /Received deep link: radevodad-mbox:\/\/oauth-callback\n/);
    assert.doesNotMatch(log, /code=abc/);
  } finally {
    await app.stop();
  }
});

test('installed with its desktop entry, the program receives links the desktop opens', async () => {
  const home = makeHome();
  const prefix = path.join(home, '.local');
  const build = path.dirname(path.dirname(PROGRAM));
  const install = await run('cmake', ['--install', build, '--prefix', prefix], process.env);
  assert.equal(install.code, 0, install.output);
  const entry = readFileSync(path.join(prefix, 'share/applications/com.radevodad.mbox-convertor.desktop'), 'utf8');
  assert.match(entry, /^MimeType=x-scheme-handler\/radevodad-mbox;$/m);
  assert.match(entry, new RegExp(`^Exec="${prefix}/bin/radevodad-mbox" %u$`, 'm'));
  const validated = await run('desktop-file-validate', [path.join(prefix, 'share/applications/com.radevodad.mbox-convertor.desktop')], process.env);
  assert.equal(validated.code, 0, validated.output);

  const app = await startApp({ home });
  try {
    await app.listen('oauth-callback');
    // What a browser does with the redirect: hand the link to the desktop's handler.
    const opened = await run('gio', ['open', 'radevodad-mbox://oauth-callback?code=from-desktop&state=d&app=radevodad-mbox'],
      programEnv(home));
    assert.equal(opened.code, 0, opened.output);
    const [event] = await app.waitForEvent('oauth-callback', { timeout: 15000 });
    assert.deepEqual(event.payload, { app: 'radevodad-mbox', code: 'from-desktop', state: 'd', success: true });
  } finally {
    await app.stop();
  }
});
