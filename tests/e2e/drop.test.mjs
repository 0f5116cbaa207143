// Files dragged onto a window reach its page as drag events; the view never navigates.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { makeHome, sleep, startApp, until, visibleWindows } from './lib/app.mjs';
import { buildDragSource, dragTo } from './lib/drop.mjs';
import { mainShown } from './lib/ui.mjs';

let app;
let source;
let main;
let files;

const xdotool = (...args) => execFileSync('xdotool', args.map(String));

before(async () => {
  const dir = makeHome('drop');
  const tool = buildDragSource(dir);
  files = [path.join(dir, 'Inbox.mbox'), path.join(dir, 'Sent Items.MBOX')];
  for (const f of files) writeFileSync(f, 'From a@b Thu Jan  1 00:00:00 2026\n\nhi\n');

  app = await startApp();
  main = await mainShown();
  source = spawn(tool, files, { stdio: 'ignore' });
  await until('the drag source', () => visibleWindows('^e2e-drag-source$')[0], { timeout: 10000 });
  for (const e of ['shell://drag-over', 'shell://drag-leave', 'shell://drag-drop']) await app.listen(e);
});
after(async () => {
  source?.kill();
  await app?.stop();
});

test('a drag that leaves again is reported as drag-over, then drag-leave', async () => {
  const inside = { x: main.x + 500, y: main.y + 300 };
  await dragTo(inside, { release: false });
  await app.waitForEvent('shell://drag-over');
  // Back over the source and let go there: the drag left the window without a drop.
  for (let i = 1; i <= 10; i++) {
    xdotool('mousemove', Math.round(inside.x + ((100 - inside.x) * i) / 10), Math.round(inside.y + ((50 - inside.y) * i) / 10));
    await sleep(30);
  }
  await sleep(200);
  xdotool('mouseup', 1);
  await app.waitForEvent('shell://drag-leave');
  assert.equal((await app.events('shell://drag-drop')).length, 0);
});

test('dropped files arrive as full paths with the position; the page stays', async () => {
  const point = { x: main.x + 400, y: main.y + 250 };
  await dragTo(point);
  const [drop] = await app.waitForEvent('shell://drag-drop');
  assert.deepEqual(drop.payload.paths, files);
  assert.deepEqual(drop.payload.position, { x: point.x - main.x, y: point.y - main.y });
  const overs = await app.events('shell://drag-over');
  assert.ok(overs.length >= 2);
  assert.deepEqual(overs.at(-1).payload.paths, files);
  await sleep(500);
  assert.equal(await app.session.url(), 'radevodad-app://localhost/');
});
