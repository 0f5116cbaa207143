// A gnome-keyring daemon of the test's own on the tests' private session bus, unlocked
// with an empty password, its login keyring under the test home.
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import path from 'node:path';

import { alive, busNameOwned, programEnv, until } from './app.mjs';

export async function startKeyring(home) {
  const daemon = spawn('gnome-keyring-daemon', ['--foreground', '--unlock', '--components=secrets'], {
    env: programEnv(home),
    stdio: ['pipe', 'ignore', 'ignore'],
  });
  daemon.stdin.end('\n');
  // Ready once the login keyring, the default collection, has been written.
  await until('the login keyring', () => existsSync(path.join(home, '.local/share/keyrings/login.keyring')), { timeout: 15000 });
  await until('the keyring on the bus', () => busNameOwned('org.freedesktop.secrets'), { timeout: 15000 });
  return daemon;
}

export function stopKeyring(daemon) {
  if (daemon && alive(daemon.pid)) daemon.kill('SIGTERM');
}
