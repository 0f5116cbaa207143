// A Dovecot of the tests' own on loopback: IMAPS with a certificate made here, users
// user1..user9 with the passwords pw-user1..pw-user9, mail under a temporary folder.
// `settings`: lines added to its configuration (a plugin, a limit) for a test of its own.
import { execFileSync, spawn } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { alive, until } from './app.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const READ_BACK = path.join(here, '../../send/read_back.py');

export function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

const answers = (port) => new Promise((resolve) => {
  const c = net.connect(port, '127.0.0.1');
  c.on('connect', () => { c.destroy(); resolve(true); });
  c.on('error', () => resolve(false));
});

// One certificate for localhost and 127.0.0.1, for every TLS peer of a test.
export function makeCertificate(dir) {
  const cert = path.join(dir, 'cert.pem');
  const key = path.join(dir, 'key.pem');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', key, '-out', cert, '-days', '2',
    '-subj', '/CN=localhost', '-addext', 'subjectAltName=DNS:localhost,IP:127.0.0.1'], { stdio: 'ignore' });
  return { cert, key };
}

export async function startDovecot({ settings = [] } = {}) {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'e2e-dovecot-'));
  chmodSync(dir, 0o755);
  for (const sub of ['base', 'state', 'mail', 'home']) mkdirSync(path.join(dir, sub));
  const { cert, key } = makeCertificate(dir);
  const users = Array.from({ length: 9 }, (_, i) => `user${i + 1}:{PLAIN}pw-user${i + 1}`).join('\n');
  writeFileSync(path.join(dir, 'passwd'), `${users}\n`);
  let mailUser;
  let identity = '';
  if (process.getuid() === 0) {
    // Dovecot keeps root away from mail; its package's own user holds the mail files.
    mailUser = 'dovecot';
    for (const sub of ['mail', 'home']) execFileSync('chown', ['dovecot:dovecot', path.join(dir, sub)]);
  } else {
    mailUser = os.userInfo().username;
    identity = `default_internal_user = ${mailUser}\ndefault_login_user = ${mailUser}\n`;
  }
  const imaps = await freePort();
  const imap = await freePort();
  writeFileSync(path.join(dir, 'dovecot.conf'), [
    `base_dir = ${dir}/base`, `state_dir = ${dir}/state`, `log_path = ${dir}/dovecot.log`,
    `${identity}protocols = imap`, 'listen = 127.0.0.1', 'ssl = yes', `ssl_cert = <${cert}`, `ssl_key = <${key}`,
    'auth_mechanisms = plain login', 'disable_plaintext_auth = no', 'auth_failure_delay = 0',
    `mail_location = sdbox:${dir}/mail/%u`, 'mail_fsync = never', 'first_valid_uid = 0',
    'namespace inbox {\n  inbox = yes\n  separator = /\n}',
    `passdb {\n  driver = passwd-file\n  args = scheme=PLAIN ${dir}/passwd\n}`,
    `userdb {\n  driver = static\n  args = uid=${mailUser} gid=${mailUser} home=${dir}/home/%u\n}`,
    `service imap-login {\n  chroot =\n  inet_listener imap {\n    port = ${imap}\n  }\n  inet_listener imaps {\n    port = ${imaps}\n    ssl = yes\n  }\n}`,
    'service anvil {\n  chroot =\n}', ...settings, '',
  ].join('\n'));
  const program = existsSync('/usr/sbin/dovecot') ? '/usr/sbin/dovecot' : 'dovecot';
  const child = spawn(program, ['-F', '-c', path.join(dir, 'dovecot.conf')], { stdio: 'ignore' });
  const log = () => (existsSync(path.join(dir, 'dovecot.log')) ? readFileSync(path.join(dir, 'dovecot.log'), 'utf8') : '');
  await until('dovecot to listen', async () => {
    if (!alive(child.pid)) throw new Error(`dovecot ended at start: ${log()}`);
    return (await answers(imaps)) && (await answers(imap));
  }, { timeout: 20000 });
  return {
    dir,
    cert,
    key,
    port: imaps,
    // The messages of one folder: [{id, date, flags, bytes (Base64)}].
    messages(user, folder) {
      const out = execFileSync('python3', [READ_BACK, String(imaps), cert, user, `pw-${user}`, 'folder', folder], { encoding: 'utf8', maxBuffer: 1 << 28 });
      return JSON.parse(out);
    },
    async stop() {
      if (alive(child.pid)) child.kill('SIGTERM');
      await until('dovecot to end', () => !alive(child.pid), { timeout: 10000 }).catch(() => child.kill('SIGKILL'));
      rmSync(dir, { recursive: true, force: true });
    },
  };
}
