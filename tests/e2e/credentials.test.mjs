// Saved credentials are protected with a key in the user's keyring: a real
// gnome-keyring daemon on the tests' private session bus, the program's own storage files.
import assert from 'node:assert/strict';
import { readdirSync, readFileSync, statSync } from 'node:fs';
import path from 'node:path';
import { after, test } from 'node:test';

import { makeHome, startApp } from './lib/app.mjs';
import { startKeyring, stopKeyring } from './lib/keyring.mjs';

const PASSWORD = 'e2e-Secret-Passw0rd';
const home = makeHome('credentials');
let app;
let keyring;

after(async () => {
  await app?.stop();
  stopKeyring(keyring);
});

// Every file below a folder, with the password in UTF-8 or UTF-16 (local storage keeps UTF-16).
function filesHolding(dir, secret) {
  const needles = [Buffer.from(secret, 'utf8'), Buffer.from(secret, 'utf16le')];
  const hits = [];
  const walk = (d) => {
    let names;
    try {
      names = readdirSync(d);
    } catch (e) {
      if (e.code === 'ENOENT') return;
      throw e;
    }
    for (const name of names) {
      const p = path.join(d, name);
      const st = statSync(p, { throwIfNoEntry: false });
      if (!st) continue;
      if (st.isDirectory()) walk(p);
      if (!st.isFile()) continue;
      let bytes;
      try {
        bytes = readFileSync(p);
      } catch (e) {
        if (e.code === 'ENOENT') continue;  // the web process removes its own files as it goes
        throw e;
      }
      if (needles.some((n) => bytes.includes(n))) hits.push(p);
    }
  };
  walk(dir);
  return hits;
}

// What the page's saved-credentials module does on a save: protect each secret, store the record.
const save = () => app.run(`async (shell, password) => {
  const sealed = await shell.invoke('protect_text', { text: password });
  localStorage.setItem('auth:imap', JSON.stringify({ provider: 'imap', email: 'ann', password: { $protected: sealed },
    server: '127.0.0.1', port: '993', useSSL: true, timestamp: Date.now() }));
  return sealed;
}`, [PASSWORD]);

test('without a keyring protecting a text fails with a clear message', async () => {
  app = await startApp({ home });
  const r = await app.invoke('protect_text', { text: PASSWORD });
  assert.equal(r.ok, false);
  assert.match(r.value, /^Failed to protect text: no keyring answered/);
  await app.stop();
  app = null;
});

test('a saved password is protected in storage and read back in clear after a restart', async () => {
  keyring = await startKeyring(home);
  app = await startApp({ home });
  const sealed = await save();
  assert.equal(sealed.ok, true, JSON.stringify(sealed));
  assert.match(sealed.value, /^v1:/);
  assert.ok(!sealed.value.includes(PASSWORD));
  await app.stop();

  const storage = path.join(home, '.local/share/radevodad-mbox');
  const cache = path.join(home, '.cache/radevodad-mbox');
  assert.ok(readdirSync(storage).length > 0, 'the web view keeps its storage there');
  assert.deepEqual([...filesHolding(storage, PASSWORD), ...filesHolding(cache, PASSWORD)], []);

  app = await startApp({ home });
  const back = await app.run(`async (shell) => {
    const record = JSON.parse(localStorage.getItem('auth:imap'));
    return shell.invoke('unprotect_text', { text: record.password.$protected });
  }`);
  assert.deepEqual(back, { ok: true, value: PASSWORD });
  const tampered = await app.run(`async (shell) => {
    const t = JSON.parse(localStorage.getItem('auth:imap')).password.$protected;
    return shell.invoke('unprotect_text', { text: t.slice(0, -6) + (t.slice(-6, -5) === 'A' ? 'B' : 'A') + t.slice(-5) });
  }`);
  assert.equal(tampered.ok, false);
  assert.match(tampered.value, /^Failed to unprotect text: /);
});
