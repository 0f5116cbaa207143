// External links and addresses go to the system's default handler, never into the view.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { makeHome, sleep, startApp, until } from './lib/app.mjs';
import { installUrlRecorder, mainShown } from './lib/ui.mjs';

let app;
let openedUrls;

before(async () => {
  const home = makeHome();
  openedUrls = installUrlRecorder(home, ['http', 'https', 'mailto', 'tel']);
  app = await startApp({ home });
});
after(async () => {
  await app?.stop();
});

async function clickLink(attrs) {
  await app.session.execute(`
    document.getElementById('e2e-link')?.remove();
    const a = document.createElement('a');
    a.id = 'e2e-link';
    a.textContent = 'link';
    a.style.cssText = 'position:fixed;left:10px;top:10px;font-size:40px;z-index:99999;background:#fff';
    for (const [k, v] of Object.entries(arguments[0])) a.setAttribute(k, v);
    document.body.appendChild(a);`, [attrs]);
  const el = await app.session.cmd('POST', '/element', { using: 'css selector', value: '#e2e-link' });
  await app.session.cmd('POST', `/element/${Object.values(el)[0]}/click`, {});
}

test('open_url and the opener plugin use the default handler', async () => {
  assert.deepEqual(await app.invoke('open_url', { url: 'https://example.org/signin?x=1' }), { ok: true, value: null });
  assert.deepEqual(await app.invoke('plugin:opener|open_url', { url: 'mailto:ann@example.org' }), { ok: true, value: null });
  await until('both addresses to be opened', () => openedUrls().length >= 2);
  assert.deepEqual(openedUrls().slice(0, 2), ['https://example.org/signin?x=1', 'mailto:ann@example.org']);
});

test('open_url refuses local files and other schemes; nothing is opened', async () => {
  const before = openedUrls().length;
  for (const url of ['file:///etc/passwd', 'FILE:/etc/passwd', 'radevodad-mbox://oauth-callback?code=x', 'ssh://host', '/etc/passwd']) {
    const r = await app.invoke('open_url', { url });
    assert.equal(r.ok, false, url);
    assert.match(r.value, /^Failed to open URL: /, url);
  }
  const r = await app.invoke('open_url', { url: 'file:///etc/passwd' });
  assert.equal(r.value, "Failed to open URL: addresses of the scheme 'file' are not opened (only http, https, mailto and tel)");
  await sleep(500);
  assert.equal(openedUrls().length, before);
});

test('links that leave the page open in the system browser; the page stays', async () => {
  // Clicks need main on screen.
  await mainShown();
  const before = openedUrls().length;
  await clickLink({ href: 'https://example.org/new-window', target: '_blank' });
  await clickLink({ href: 'https://example.org/same-window' });
  await until('the links to be opened', () => openedUrls().length >= before + 2);
  assert.deepEqual(openedUrls().slice(before).sort(), ['https://example.org/new-window', 'https://example.org/same-window']);
  assert.equal(await app.session.url(), 'radevodad-app://localhost/');
  assert.deepEqual((await app.session.handles()).length >= 1, true);
});

test('a link to a page of our own is not sent to the browser', async () => {
  const before = openedUrls().length;
  await clickLink({ href: '#section', target: '_blank' });
  await sleep(700);
  assert.equal(openedUrls().length, before);
});
