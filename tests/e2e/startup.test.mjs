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
    await sleep(300);  // the first paint after load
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
