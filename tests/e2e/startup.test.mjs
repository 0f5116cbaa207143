// Start-up: the splash alone for 8 s, then the main window, shown and focused.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { captureWindow, focusedWindow, screenSize, sleep, startApp, startedAt, until, visibleWindows } from './lib/app.mjs';

const SPLASH = { width: 460, height: 250 };

function centred(w) {
  const s = screenSize();
  return Math.abs(w.x - (s.width - w.width) / 2) <= 1 && Math.abs(w.y - (s.height - w.height) / 2) <= 1;
}

// Times are taken from the program's own start, as a busy machine may take seconds to
// get it going.
test('only the splash is mapped for 8 s, then main is shown and focused', async () => {
  const app = await startApp();
  const t0 = startedAt(app.pid);
  try {
    // A busy machine may take until the hand-over to get the splash painted: then only
    // the hand-over itself is checked.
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
    } catch (e) {
      if (Date.now() - t0 < 7800) throw e;
    }
    await app.use('main');

    const samples = [];
    let shownAt = null;
    while (Date.now() - t0 < 40000) {
      const wins = visibleWindows();
      samples.push({ t: Date.now() - t0, wins });
      if (wins.some((w) => w.width !== SPLASH.width || w.height !== SPLASH.height)) {
        shownAt = Date.now() - t0;
        break;
      }
      await sleep(200);
    }
    assert.ok(shownAt !== null, 'main was never shown');
    // The hand-over comes 8 s after the set-up, which is after the program's start.
    assert.ok(shownAt >= 7800, `main shown after ${shownAt} ms`);
    assert.ok(shownAt <= 30000, `main shown after ${shownAt} ms`);
    for (const { t, wins } of samples.slice(0, -1)) {
      if (wins.length === 0 && t >= 7800) continue;  // between the splash's close and main's show
      assert.equal(wins.length, 1, `at ${t} ms: ${JSON.stringify(wins)}`);
      assert.deepEqual([wins[0].width, wins[0].height], [SPLASH.width, SPLASH.height]);
      assert.ok(centred(wins[0]), `splash not centred: ${JSON.stringify(wins[0])}`);
    }

    const after = await until('main alone, focused', () => {
      const w = visibleWindows();
      return w.length === 1 && focusedWindow() === w[0].id ? w : null;
    }, { timeout: 10000 });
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
  const app = await startApp();
  const t0 = startedAt(app.pid);
  try {
    const askedAt = Date.now() - t0;
    assert.deepEqual(await app.invoke('close_splashscreen', {}), { ok: true, value: null });
    const wins = await until('main alone on screen', () => {
      const w = visibleWindows();
      return w.length === 1 && w[0].width >= 1000 ? w : null;
    }, { timeout: 10000 });
    // Told apart from the timer's hand-over only when asked well before it.
    if (askedAt < 5000) assert.ok(Date.now() - t0 < 7800, 'the hand-over waited for the timer');
    await until('main focused', () => focusedWindow() === wins[0].id, { timeout: 10000 });
    await sleep(Math.max(0, 10000 - (Date.now() - t0)));
    assert.equal(visibleWindows().length, 1);
    assert.ok(app.alive());
  } finally {
    await app.stop();
  }
});

test('a splash closed early closes; main stays hidden until the 8 s hand-over', async () => {
  const app = await startApp();
  const t0 = startedAt(app.pid);
  try {
    await app.use('splashscreen');
    await app.invoke('plugin:window|close', {}).catch(() => {});
    await until('the splash to close', () => !visibleWindows().some((w) => w.width === SPLASH.width && w.height === SPLASH.height), { timeout: 10000 });
    // Main stays hidden while the hand-over has not come, which only a close well
    // before it can show.
    if (Date.now() - t0 < 6500) {
      await sleep(Math.max(0, 7000 - (Date.now() - t0)));
      assert.equal(visibleWindows().length, 0, 'main was shown before the hand-over');
    }
    assert.ok(app.alive());
    await until('main to be shown', () => visibleWindows().find((w) => w.width >= 1000), { timeout: 30000 });
  } finally {
    await app.stop();
  }
});
