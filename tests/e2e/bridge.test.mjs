// The bridge between the page and the program: commands, plugin access, bad input.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { startApp, until } from './lib/app.mjs';

let app;
before(async () => {
  app = await startApp();
});
after(async () => {
  await app?.stop();
});

const GREETING = "Hello, Ann! You've been greeted from C++!";

describe('commands', () => {
  test('greet answers through window.__SHELL__.invoke', async () => {
    assert.deepEqual(await app.invoke('greet', { name: 'Ann' }), { ok: true, value: GREETING });
  });

  const rejections = [
    ['a name that differs in case', 'Greet', { name: 'Ann' }, 'Command Greet not found'],
    ['a name with a trailing blank', 'greet ', { name: 'Ann' }, 'Command greet  not found'],
    ['a missing argument', 'greet', {}, 'invalid args `name` for command `greet`: command greet missing required key name'],
    ['a mistyped argument', 'greet', { name: 5 }, 'invalid args `name` for command `greet`: invalid type: integer `5`, expected a string'],
    ['arguments that are an array', 'greet', [1], 'invalid args `name` for command `greet`: command greet missing required key name'],
  ];
  for (const [what, command, args, text] of rejections) {
    test(`rejected: ${what}`, async () => {
      assert.deepEqual(await app.invoke(command, args), { ok: false, value: text });
    });
  }

  test('bytes arguments reach the dispatcher as a bytes payload', async () => {
    const r = await app.run(`async (shell) => shell.invoke('greet', new Uint8Array([0, 1, 2, 255]))`);
    assert.deepEqual(r, {
      ok: false,
      value: 'invalid args `name` for command `greet`: command greet expected a value for key name but the IPC call used a bytes payload',
    });
  });
});

describe('plugin access', () => {
  const refused = ['plugin:window|set_decorations', 'plugin:window|set_always_on_top', 'plugin:window|toggle_maximize',
    'plugin:deep-link|get_current', 'plugin:nosuch|thing'];
  for (const name of refused) {
    test(`${name} is not granted`, async () => {
      assert.deepEqual(await app.invoke(name, {}), { ok: false, value: `Command ${name} not allowed by ACL` });
    });
  }

  test('a granted command this shell has no use for says so', async () => {
    assert.deepEqual(await app.invoke('plugin:window|hide', {}),
      { ok: false, value: 'Command plugin:window|hide is not supported by this shell' });
  });

  test('app name and version come from the package record', async () => {
    assert.deepEqual(await app.invoke('plugin:app|name'), { ok: true, value: 'RadevOdad ZERU Rerevevav' });
    assert.deepEqual(await app.invoke('plugin:app|version'), { ok: true, value: '1.1.0' });
  });

  test('the desktop folder and the default output folder in it', async () => {
    const desktop = path.join(app.home, 'Desktop');
    assert.deepEqual(await app.invoke('plugin:path|resolve_directory', { directory: 'Desktop' }), { ok: true, value: desktop });
    // The page creates the default output folder at start; creating it again is fine.
    const out = `${desktop}/mbox-export`;
    await until('the page to create the default output folder', async () =>
      (await app.invoke('plugin:fs|exists', { path: out })).value === true);
    assert.deepEqual(await app.invoke('plugin:fs|mkdir', { path: out, options: { recursive: true } }), { ok: true, value: null });
    const other = `${desktop}/e2e-made`;
    assert.deepEqual(await app.invoke('plugin:fs|exists', { path: other }), { ok: true, value: false });
    assert.deepEqual(await app.invoke('plugin:fs|mkdir', { path: other, options: { recursive: true } }), { ok: true, value: null });
    assert.deepEqual(await app.invoke('plugin:fs|exists', { path: other }), { ok: true, value: true });
    assert.deepEqual(await app.invoke('plugin:fs|exists', { path: out }), { ok: true, value: true });
    const stat = await app.invoke('plugin:fs|stat', { path: out });
    assert.equal(stat.ok, true);
    assert.equal(stat.value.isDirectory, true);
    assert.equal(stat.value.isFile, false);
  });

  test('file-system paths outside the scope are forbidden', async () => {
    const desktop = path.join(app.home, 'Desktop');
    // A backslash is no separator here, though the scope's patterns count it as one: a
    // name holding backslashes must not read as a path into the scope.
    const backslashed = [`/${app.home.slice(1).replaceAll('/', '\\')}`, `${desktop}/a/b\\..\\..`,
      `/tmp/x\\..\\..${app.home.replaceAll('/', '\\')}`];
    for (const p of [`${desktop}/a/b`, '/etc/passwd', `${desktop}/../../../etc`, 'relative/path', `${app.home}/./x`,
      ...backslashed]) {
      for (const cmd of ['plugin:fs|exists', 'plugin:fs|stat', 'plugin:fs|mkdir']) {
        assert.deepEqual(await app.invoke(cmd, { path: p, options: { recursive: true } }),
          { ok: false, value: `forbidden path: ${p}` }, `${cmd} ${p}`);
      }
    }
  });

  test('the opener refuses addresses outside its scope', async () => {
    assert.deepEqual(await app.invoke('plugin:opener|open_url', { url: 'file:///etc/passwd' }),
      { ok: false, value: 'Not allowed to open url file:///etc/passwd' });
  });
});

describe('bad input', () => {
  async function stillAnswers() {
    assert.deepEqual(await app.invoke('greet', { name: 'Ann' }), { ok: true, value: GREETING });
  }

  test('a payload the JSON reader refuses gets its failure', async () => {
    // JSON.stringify writes a lone surrogate as an escape, which is no valid text.
    const lone = await app.run(`async (shell) => shell.invoke('greet', { name: '\\ud800' })`);
    assert.equal(lone.ok, false);
    assert.match(lone.value, /^invalid IPC payload for command greet: /);
    await stillAnswers();
  });

  test('nesting of 128 levels is refused, 127 is read', async () => {
    const nested = (depth) => `async (shell) => {
      let v = 'x';
      for (let i = 1; i < ${depth}; i++) v = [v];
      return shell.invoke('greet', { name: 'Ann', deep: v });
    }`;
    const deep = await app.run(nested(128));
    assert.equal(deep.ok, false);
    assert.match(deep.value, /^invalid IPC payload for command greet: /);
    assert.deepEqual(await app.run(nested(127)), { ok: true, value: GREETING });
  });

  test('a payload over the size limit is refused', async () => {
    const r = await app.run(`async (shell) => shell.invoke('greet', { name: 'x'.repeat(64 * 1024 * 1024) })`);
    assert.deepEqual(r, { ok: false, value: 'IPC payload for command greet is larger than the limit of 67108864 bytes' });
    await stillAnswers();
  });

  test('messages that do not come from the page script are refused', async () => {
    const r = await app.run(`async () => {
      const post = (m) => window.webkit.messageHandlers.shellIpc.postMessage(m);
      return [await post('not json at all'), await post({ cmd: 'greet' }),
              await post('0'.repeat(32) + '\\nJ\\ngreet\\n{"name":"Ann"}')];
    }`);
    const refused = '0"IPC call refused: it did not come from the program\'s own page"';
    assert.deepEqual(r, { ok: true, value: [refused, refused, refused] });
    await stillAnswers();
  });

  test('a sandboxed frame of mail content cannot call the program', async () => {
    const r = await app.run(`async () => new Promise((resolve) => {
      const frame = document.createElement('iframe');
      frame.setAttribute('sandbox', 'allow-scripts');
      frame.srcdoc = \`<script>
        const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.shellIpc;
        const report = (v) => parent.postMessage({ e2e: v }, '*');
        if (!h) report({ shell: typeof window.__SHELL__, handler: false });
        else h.postMessage('f'.repeat(32) + '\\\\nJ\\\\ngreet\\\\n{"name":"Ann"}')
               .then((a) => report({ shell: typeof window.__SHELL__, handler: true, answer: a }),
                     (e) => report({ shell: typeof window.__SHELL__, handler: true, error: String(e) }));
      <\\/script>\`;
      window.addEventListener('message', (m) => { if (m.data && m.data.e2e) { frame.remove(); resolve(m.data.e2e); } });
      document.body.appendChild(frame);
    })`);
    assert.equal(r.ok, true);
    assert.equal(r.value.shell, 'undefined');
    if (r.value.handler) assert.equal(r.value.answer, '0"IPC call refused: it did not come from the program\'s own page"');
    await stillAnswers();
  });
});
