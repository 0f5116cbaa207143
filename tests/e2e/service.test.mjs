// The engine service in the real program: it starts with the program, reports healthy,
// restarts on request and ends when the program closes.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { PROGRAM, alive, startApp, until } from './lib/app.mjs';
import { childProcesses } from './lib/processes.mjs';

const ENGINE = path.join(path.dirname(PROGRAM), 'tamloEngine.exe');

// The program's engine children started with --service.
const serviceEngines = (pid) => childProcesses(pid)
  .filter(({ pid: p, argv }) => argv[0] === ENGINE && argv[1] === '--service' && alive(p))
  .map((p) => p.pid);

test('the engine service lives from start-up to close and restarts on request', async () => {
  const app = await startApp();
  let engines = [];
  try {
    const health = await until('the service to report', async () => {
      const r = await app.invoke('get_service_health');
      return r.ok ? r.value : null;
    });
    assert.equal(health.healthy, true);
    // Its age depends on how fast the machine started the program; healthy says it is recent.
    assert.ok(Number.isInteger(health.last_heartbeat_secs) && health.last_heartbeat_secs >= 0, JSON.stringify(health));
    assert.deepEqual(health.stats, {
      avg_response_time_ms: 0, failed_requests: 0, restarts: 0, successful_requests: 0, total_requests: 0,
    });
    engines = serviceEngines(app.pid);
    assert.equal(engines.length, 1, `service engines: ${engines}`);
    const first = engines[0];

    assert.deepEqual(await app.invoke('restart_backend'), { ok: true, value: 'Backend service restarted successfully' });
    const after = await app.invoke('get_service_health');
    assert.equal(after.ok, true, JSON.stringify(after));
    assert.equal(after.value.healthy, true);
    assert.ok(Number.isInteger(after.value.last_heartbeat_secs), JSON.stringify(after));
    assert.equal(after.value.stats.restarts, 1);
    engines = serviceEngines(app.pid);
    assert.equal(engines.length, 1, `service engines: ${engines}`);
    assert.notEqual(engines[0], first);
    assert.ok(!alive(first), 'the first engine was not stopped');

    // Pings are answered: the log shows the engine's answers.
    await until('a ping answer in the log', () => /Backend response: \{"id":"ping_\d+","success":true/.test(readFileSync(app.log, 'utf8')));

    // The close ends the process at once; the engine sees its input close and ends.
    app.invoke('confirm_close_app', {}).catch(() => {});
    await app.waitForExit(60000);
    await until('the service engine to end', () => !alive(engines[0]), { timeout: 60000 });
  } finally {
    await app.stop();
    for (const pid of engines) if (alive(pid)) process.kill(pid, 'SIGKILL');
  }
});
