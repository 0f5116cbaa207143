// Start-up: the splash alone for 8 s, then the main window, shown and focused.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { captureWindow, focusedWindow, screenSize, sleep, startApp, until, visibleWindows } from './lib/app.mjs';

const SPLASH = { width: 460, height: 250 };

function centred(w) {
  const s = screenSize();
  return Math.abs(w.x - (s.width - w.width) / 2) <= 1 && Math.abs(w.y - (s.height - w.height) / 2) <= 1;
}

test('only the splash is mapped for 8 s, then main is shown and focused', async () => {
  const t0 = Date.now();
  const app = await startApp();
  try {
    await app.use('splashscreen');
    await until('the splash page to load', () => app.session.execute(
      `return document.readyState === 'complete' && [...document.images].every((i) => i.complete);`));
    // The picture is painted shortly after it has loaded; a blank capture compresses
    // to a few hundred bytes.
    await until('the splash picture to be painted', async () =>
      Buffer.from(await app.session.screenshot(), 'base64').length > 2000, { timeout: 5000 });
    await app.screenshot('splashscreen');
    const splash = visibleWindows();
    assert.equal(splash.length, 1, `windows at start: ${JSON.stringify(splash)}`);
    captureWindow(splash[0].id, 'splashscreen-window');
    await app.use('main');

    const samples = [];
    let shownAt = null;
    while (Date.now() - t0 < 20000) {
      const wins = visibleWindows();
      samples.push({ t: Date.now() - t0, wins });
      if (wins.some((w) => w.width !== SPLASH.width || w.height !== SPLASH.height)) {
        shownAt = Date.now() - t0;
        break;
      }
      await sleep(200);
    }
    assert.ok(shownAt !== null, 'main was never shown');
    // The program starts after t0, so the hand-over cannot come earlier than 8 s after it.
    assert.ok(shownAt >= 7800, `main shown after ${shownAt} ms`);
    assert.ok(shownAt <= 14000, `main shown after ${shownAt} ms`);
    for (const { t, wins } of samples.slice(0, -1)) {
      if (wins.length === 0 && t >= 7800) continue;  // between the splash's close and main's show
      assert.equal(wins.length, 1, `at ${t} ms: ${JSON.stringify(wins)}`);
      assert.deepEqual([wins[0].width, wins[0].height], [SPLASH.width, SPLASH.height]);
      assert.ok(centred(wins[0]), `splash not centred: ${JSON.stringify(wins[0])}`);
    }

    await sleep(500);
    const after = visibleWindows();
    assert.equal(after.length, 1, `after the hand-over: ${JSON.stringify(after)}`);
    const main = after[0];
    assert.ok(main.width >= 1000 && main.height >= 600, JSON.stringify(main));
    assert.ok(centred(main), `main not centred: ${JSON.stringify(main)}`);
    assert.equal(focusedWindow(), main.id);
    await app.screenshot('main');
    captureWindow(main.id, 'main-window');
    assert.ok(app.alive());
  } finally {
    await app.stop();
  }
});

test('close_splashscreen hands over at once; the 8 s hand-over still runs later', async () => {
  const t0 = Date.now();
  const app = await startApp();
  try {
    assert.deepEqual(await app.invoke('close_splashscreen', {}), { ok: true, value: null });
    const wins = await until('main alone on screen', () => {
      const w = visibleWindows();
      return w.length === 1 && w[0].width >= 1000 ? w : null;
    }, { timeout: 3000 });
    assert.ok(Date.now() - t0 < 7000, 'the hand-over waited for the timer');
    assert.equal(focusedWindow(), wins[0].id);
    await sleep(Math.max(0, 10000 - (Date.now() - t0)));
    assert.equal(visibleWindows().length, 1);
    assert.ok(app.alive());
  } finally {
    await app.stop();
  }
});

test('a splash closed early closes; main stays hidden until the 8 s hand-over', async () => {
  const t0 = Date.now();
  const app = await startApp();
  try {
    await app.use('splashscreen');
    await app.invoke('plugin:window|close', {}).catch(() => {});
    await until('the splash to close', () => visibleWindows().length === 0, { timeout: 3000 });
    assert.ok(Date.now() - t0 < 7000);
    await sleep(Math.max(0, 6500 - (Date.now() - t0)));
    assert.equal(visibleWindows().length, 0, 'main was shown before the hand-over');
    assert.ok(app.alive());
    await until('main to be shown', () => visibleWindows().find((w) => w.width >= 1000), { timeout: 8000 });
  } finally {
    await app.stop();
  }
});
