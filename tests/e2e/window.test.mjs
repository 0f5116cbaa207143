// The window plugin on the page's own window, and window events to the page.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { screenSize, sleep, startApp, until, visibleWindows } from './lib/app.mjs';

let app;
before(async () => {
  app = await startApp();
});
after(async () => {
  await app?.stop();
});

const mainWindow = () => visibleWindows().find((w) => w.width !== 460 || w.height !== 250);

test('the working size set while main is hidden holds when it is shown', async () => {
  for (const [cmd, args] of [
    ['plugin:window|set_size', { width: 1200, height: 700 }],
    ['plugin:window|set_min_size', { width: 1200, height: 700 }],
    ['plugin:window|set_resizable', { value: true }],
    ['plugin:window|center', {}],
  ])
    assert.deepEqual(await app.invoke(cmd, args), { ok: true, value: null }, cmd);
  const main = await until('main to be shown', mainWindow, { timeout: 15000 });
  const screen = screenSize();
  assert.deepEqual([main.width, main.height], [1200, 700]);
  assert.deepEqual([main.x, main.y], [(screen.width - 1200) / 2, (screen.height - 700) / 2]);
  assert.deepEqual(await app.invoke('plugin:window|is_maximized', {}), { ok: true, value: false });
});

test('size changes reach the page as shell://resize until it stops listening', async () => {
  await until('main to be shown', mainWindow, { timeout: 15000 });
  const r = await app.run(`async (shell) => {
    window.__resizes = [];
    window.__unlisten = await shell.listen('shell://resize', (e) => window.__resizes.push(e.payload));
    return true;
  }`);
  assert.deepEqual(r, { ok: true, value: true });
  await app.invoke('plugin:window|set_size', { width: 1300, height: 800 });
  await until('the resize event', () => app.session.execute(
    `return window.__resizes.some((p) => p.width === 1300 && p.height === 800);`));
  assert.deepEqual([mainWindow().width, mainWindow().height], [1300, 800]);

  // Below the minimum size the window stops at the minimum.
  await app.invoke('plugin:window|set_size', { width: 900, height: 500 });
  await until('the window at its minimum', () => mainWindow().width === 1200 && mainWindow().height === 700);

  assert.deepEqual(await app.run(`async () => { await window.__unlisten(); return window.__resizes.length; }`).then((v) => v.ok), true);
  const seen = await app.session.execute('return window.__resizes.length;');
  await app.invoke('plugin:window|set_size', { width: 1250, height: 750 });
  await until('the window to change', () => mainWindow().width === 1250);
  await sleep(300);
  assert.equal(await app.session.execute('return window.__resizes.length;'), seen);
});

test('window and event arguments are checked', async () => {
  const cases = [
    ['plugin:window|set_size', { width: 'wide', height: 10 },
      'invalid args `width` for command `plugin:window|set_size`: invalid type: expected a number'],
    ['plugin:window|set_size', { width: 0, height: 10 },
      'invalid args `width` for command `plugin:window|set_size`: expected a size from 1 to 100000'],
    ['plugin:window|set_size', { height: 10 },
      'invalid args `width` for command `plugin:window|set_size`: command plugin:window|set_size missing required key width'],
    ['plugin:event|listen', { event: 'bad name!', handler: 1 },
      'invalid args `event` for command `plugin:event|listen`: Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.'],
    ['plugin:event|listen', { event: 'ok', handler: -1 },
      'invalid args `handler` for command `plugin:event|listen`: invalid type: expected a non-negative integer'],
  ];
  for (const [cmd, args, text] of cases) assert.deepEqual(await app.invoke(cmd, args), { ok: false, value: text }, cmd);
});
