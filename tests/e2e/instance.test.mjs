// One instance at a time, what lasts across restarts, and the close confirmation.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, statSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { focusedWindow, makeHome, runProgram, sleep, startApp, until, visibleWindows } from './lib/app.mjs';
import { patient } from './lib/patience.mjs';
import { mainShown } from './lib/ui.mjs';

test('a second start hands its arguments over and ends with 0; the first keeps running', async () => {
  const home = makeHome();
  const app = await startApp({ home });
  let other;
  try {
    const main = await mainShown();
    // Take the focus away from main, so the hand-over's focus request shows.
    other = spawn('xmessage', ['-title', 'e2e-focus', 'focus elsewhere'], { stdio: 'ignore' });
    const stranger = await until('the other window', () => visibleWindows('^e2e-focus$')[0], { timeout: 5000 });
    await runCommand('xdotool', ['windowfocus', '--sync', String(stranger.id)]);
    assert.notEqual(focusedWindow(), main.id);
    const before = visibleWindows().length;
    const second = await runProgram(['radevodad-mbox://oauth-callback?code=abc&state=1'], { home });
    assert.equal(second.code, 0, second.output);
    assert.ok(second.ms < patient(10000), `the second start took ${second.ms} ms`);
    assert.equal(visibleWindows().length, before, 'the second start showed a window');
    assert.ok(app.alive());
    assert.deepEqual(await app.invoke('greet', { name: 'Ann' }), { ok: true, value: "Hello, Ann! You've been greeted from C++!" });
    await until('main to get the focus', () => focusedWindow() === main.id, { timeout: 5000 });
  } finally {
    other?.kill();
    await app.stop();
  }
});

function runCommand(cmd, args) {
  return new Promise((resolve) => spawn(cmd, args, { stdio: 'ignore' }).on('exit', resolve));
}

test('local storage survives a restart', async () => {
  const home = makeHome();
  // A folder left open to others by an earlier start is closed again.
  mkdirSync(path.join(home, '.local/share/radevodad-mbox'), { recursive: true, mode: 0o755 });
  const first = await startApp({ home });
  try {
    await first.session.execute(`localStorage.setItem('e2e-key', 'kept ' + arguments[0]);`, [home]);
    // The web views' data lives in a per-user folder that only its owner may enter.
    for (const dir of ['.local/share/radevodad-mbox', '.cache/radevodad-mbox'])
      assert.equal(statSync(path.join(home, dir)).mode & 0o777, 0o700, dir);
    // Ending the way the interface does: confirm_close_app ends the process at once.
    first.invoke('confirm_close_app', {}).catch(() => {});
    await first.waitForExit(10000);
  } finally {
    await first.stop();
  }
  const second = await startApp({ home });
  try {
    assert.equal(await second.session.execute(`return localStorage.getItem('e2e-key');`), `kept ${home}`);
  } finally {
    await second.stop();
  }
  const other = await startApp();
  try {
    assert.equal(await other.session.execute(`return localStorage.getItem('e2e-key');`), null);
  } finally {
    await other.stop();
  }
});

test('a close request of main is held back and turned into show-close-confirmation', async () => {
  const app = await startApp();
  try {
    await app.listen('show-close-confirmation');
    assert.deepEqual(await app.invoke('plugin:window|close', {}), { ok: true, value: null });
    const [event] = await app.waitForEvent('show-close-confirmation');
    assert.deepEqual(event.payload, {});
    assert.equal(typeof event.id, 'number');
    await sleep(300);
    assert.ok(app.alive());

    // Cancelled, the next request asks again.
    assert.deepEqual(await app.invoke('cancel_close_app', {}), { ok: true, value: null });
    await app.invoke('plugin:window|close', {});
    await app.waitForEvent('show-close-confirmation', { count: 2 });
    assert.ok(app.alive());

    assert.equal((await app.events('show-close-confirmation')).length, 2);

    // While one is pending, a further request closes main; once the splash has gone too
    // no window is left and the program ends.
    await app.invoke('plugin:window|close', {}).catch(() => {});
    await app.waitForExit(15000);
  } finally {
    await app.stop();
  }
});
