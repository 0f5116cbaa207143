// The interface's frame in the real program: title bar, header, theme, language,
// maximise and restore, and the close confirmation.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { after, test } from 'node:test';

import { makeHome, sleep, startApp, until, visibleWindows } from './lib/app.mjs';
import { click, frameReady, installUrlRecorder, mainShown, startWindowManager, text } from './lib/ui.mjs';

const home = makeHome('frame');
const opened = installUrlRecorder(home);
let app;
after(async () => {
  await app?.stop();
});

const page = (script, args = []) => app.session.execute(script, args);

// Whether the X window `id` is mapped; one that has gone since it was listed is not.
const viewable = (id) => {
  try {
    return /IsViewable/.test(execFileSync('xwininfo', ['-id', id], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] }));
  } catch {
    return false;
  }
};

// Top-level X windows that are mapped: a context menu would be a new one.
const mappedTopLevels = () => execFileSync('xwininfo', ['-root', '-children'], { encoding: 'utf8' })
  .split('\n').filter((l) => /^\s+0x/.test(l)).map((l) => l.trim().split(' ')[0])
  .filter(viewable);

test('a first start opens the Import step, light and in English, with title bar and header', async () => {
  app = await startApp({ home });
  // A right click on the splash offers no menu (no Reload).
  const splash = await until('the splash', () => visibleWindows().find((w) => w.width === 460 && w.height === 250));
  const before = mappedTopLevels();
  execFileSync('xdotool', ['mousemove', String(splash.x + 100), String(splash.y + 100), 'click', '3']);
  await sleep(800);
  // The main window may be shown meanwhile, as the splash hands over to it; a menu is any other.
  const fresh = mappedTopLevels().filter((id) => !before.includes(id));
  const own = new Set(visibleWindows().map((w) => w.id));
  assert.deepEqual(fresh.filter((id) => !own.has(Number(id))), []);
  await mainShown();
  await frameReady(app);
  assert.equal(await text(app, 'header h1'), 'RadevOdad ZERU Rerevevav');
  assert.equal(await text(app, 'header p'), 'Professional MBOX Conversion Tool');
  // The Import step, its mode bar first.
  assert.equal(await text(app, 'main [data-testid="import-screen"] label'), 'Manual Import');
  assert.deepEqual(await page(`return [document.documentElement.classList.contains('dark'), document.documentElement.lang,
    localStorage.getItem('theme'), localStorage.getItem('language')];`), [false, 'en', 'light', 'en']);
  // Buttons at the right, as the window shell's platform style gives them.
  assert.deepEqual(await page(`return [...document.querySelectorAll('[data-testid="title-bar"] button')].map((b) => b.getAttribute('aria-label'));`),
    ['Minimize', 'Maximize', 'Close']);
  const bar = await page(`const r = document.querySelector('[data-testid="title-bar"]').getBoundingClientRect(); return [r.height, r.width];`);
  assert.deepEqual(bar, [32, 1200]);
  // No context menu, no selectable text.
  assert.equal(await page(`const ev = new MouseEvent('contextmenu', { bubbles: true, cancelable: true });
    return document.querySelector('header h1').dispatchEvent(ev);`), false);
  assert.equal(await page(`return getComputedStyle(document.querySelector('header p')).webkitUserSelect;`), 'none');
  await sleep(300);
  await app.screenshot('frame-light');
});

test('the theme switch and the language list change the frame, and both survive a restart', async () => {
  await click(app, 'button[aria-label="Switch to dark mode"]');
  await until('the dark class', () => page(`return document.documentElement.classList.contains('dark');`));
  assert.equal(await page(`return localStorage.getItem('theme');`), 'dark');
  assert.ok(await page(`return !!document.querySelector('button[aria-label="Switch to light mode"]');`));

  await click(app, 'button[aria-label="Change language"]');
  assert.deepEqual(await page(`return [...document.querySelectorAll('[role="menu"] button')].map((b) => b.textContent);`),
    ['English', 'Español', 'Français', 'Deutsch', 'Italiano', 'Русский', 'Nederlands']);
  await sleep(200);
  await app.screenshot('frame-dark-language-list');
  await click(app, '[role="menu"] button:nth-child(4)');
  await until('German texts', async () => (await text(app, 'header p')) === 'Professionelles MBOX-Umwandlungs-Tool');
  assert.equal(await page(`return document.querySelector('button[aria-label="Change language"]').textContent;`), 'De');
  assert.equal(await text(app, 'header h1'), 'RadevOdad ZERU Rerevevav');
  assert.equal(await page(`return !!document.querySelector('[role="menu"]');`), false);
  assert.deepEqual(await page(`return [document.documentElement.lang, localStorage.getItem('language')];`), ['de', 'de']);
  // A press outside an open list closes it.
  await click(app, 'button[aria-label="Change language"]');
  assert.deepEqual(await page(`return [...document.querySelectorAll('[role="menu"] button')].map((b) => b.textContent).slice(0, 2);`),
    ['Englisch', 'Español']);
  await click(app, 'main');
  await until('the list to close', async () => !(await page(`return !!document.querySelector('[role="menu"]');`)));
  await app.screenshot('frame-dark-german');

  await app.stop();
  app = await startApp({ home });
  await mainShown();
  await frameReady(app);
  assert.equal(await page(`return document.documentElement.classList.contains('dark');`), true);
  assert.equal(await text(app, 'header p'), 'Professionelles MBOX-Umwandlungs-Tool');
  await sleep(300);
  await app.screenshot('frame-dark-after-restart');
  // Back to light English for the rest.
  await click(app, 'button[aria-label="Switch to light mode"]');
  await click(app, 'button[aria-label="Change language"]');
  await click(app, '[role="menu"] button:nth-child(1)');
  await until('English texts', async () => (await text(app, 'header p')) === 'Professional MBOX Conversion Tool');
});

test('Help and About open from the header and close by their button and by the veil', async () => {
  await click(app, 'button[aria-label="Help"]');
  await until('the Help dialog', () => page(`return !!document.querySelector('[aria-label="Help & Support"]');`));
  await sleep(200);
  await app.screenshot('frame-help');
  // A press inside the panel does not close it; the foot's button does.
  await click(app, '[aria-label="Help & Support"] h2');
  assert.ok(await page(`return !!document.querySelector('[aria-label="Help & Support"]');`));
  await page(`[...document.querySelectorAll('[aria-label="Help & Support"] button')].find((b) => b.textContent === 'Close').click();`);
  await until('Help to close', async () => !(await page(`return !!document.querySelector('[aria-label="Help & Support"]');`)));

  await click(app, 'button[aria-label="Menu"]');
  await click(app, '[role="menu"] button:nth-child(1)');
  await until('the About dialog', () => page(`return !!document.querySelector('[aria-label="About RadevOdad"]');`));
  await sleep(200);
  await app.screenshot('frame-about');
  await page(`document.querySelector('[data-dialog-veil]').dispatchEvent(new MouseEvent('click', { bubbles: true }));`);
  await until('About to close', async () => !(await page(`return !!document.querySelector('[aria-label="About RadevOdad"]');`)));
});

test('the middle title-bar button maximises and restores the window', async () => {
  const stopWm = await startWindowManager();
  try {
    await click(app, 'button[aria-label="Maximize"]');
    await until('the window to be maximised', () => visibleWindows().find((w) => w.width === 1920));
    await until('the Restore label', () => page(`return !!document.querySelector('button[aria-label="Restore"]');`));
    assert.deepEqual(await app.invoke('plugin:window|is_maximized'), { ok: true, value: true });
    await sleep(300);
    await app.screenshot('frame-maximised');
    await click(app, 'button[aria-label="Restore"]');
    await until('the window to be restored', () => visibleWindows().find((w) => w.width === 1200 && w.height === 700));
    await until('the Maximize label', () => page(`return !!document.querySelector('button[aria-label="Maximize"]');`));
  } finally {
    await stopWm();
  }
  // Without its window manager the window settles again; the page follows.
  await sleep(500);
  await frameReady(app);
});

test('Close asks first: Cancel keeps the program, Close opens the product page and ends it', async () => {
  await click(app, '[data-testid="title-bar"] button[aria-label="Close"]');
  await until('the close confirmation', () => page(`return !!document.querySelector('[aria-label="Close Application?"]');`));
  assert.equal(await page(`return document.querySelector('[aria-label="Close Application?"] p').textContent;`),
    'Do you really want to close the application?');
  await until('the dialog picture', () => page(`return [...document.images].every((i) => i.complete);`));
  // The frame stays in place behind the veil: 16 px padding, the 40 px logo and a 12 px gap.
  assert.deepEqual(await page(`const r = document.querySelector('header h1').getBoundingClientRect();
    return [r.x, document.getElementById('root').scrollLeft, document.querySelector('#root > div').scrollLeft];`), [68, 0, 0]);
  await sleep(600);
  await app.screenshot('frame-close-confirmation');
  await page(`[...document.querySelectorAll('[aria-label="Close Application?"] button')].find((b) => b.textContent === 'Cancel').click();`);
  await until('the dialog to close', async () => !(await page(`return !!document.querySelector('[aria-label="Close Application?"]');`)));
  await sleep(500);
  assert.ok(app.alive());

  // The next close request asks again; a press on the veil is Cancel too.
  await click(app, '[data-testid="title-bar"] button[aria-label="Close"]');
  await until('the close confirmation again', () => page(`return !!document.querySelector('[aria-label="Close Application?"]');`));
  await page(`document.querySelector('[data-dialog-veil]').dispatchEvent(new MouseEvent('click', { bubbles: true }));`);
  await until('the dialog to close', async () => !(await page(`return !!document.querySelector('[aria-label="Close Application?"]');`)));

  await click(app, '[data-testid="title-bar"] button[aria-label="Close"]');
  await until('the close confirmation a third time', () => page(`return !!document.querySelector('[aria-label="Close Application?"]');`));
  await page(`[...document.querySelectorAll('[aria-label="Close Application?"] button')].find((b) => b.textContent === 'Close').click();`)
    .catch(() => {});
  await app.waitForExit(10000);
  await until('the product page to open', () => opened().includes('https://www.tamlosoft.com/mbox-converter'));
});
