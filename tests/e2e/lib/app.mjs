// Starts the real program under WebKitWebDriver and talks to its pages; X11 helpers.
// Needs the setting that tests/e2e/run makes (DISPLAY, a D-Bus session, RADEVODAD_E2E_*).
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, openSync, readFileSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';

import { patient } from './patience.mjs';
import { childProcesses } from './processes.mjs';
import { driverReady, newSession } from './webdriver.mjs';

export const PROGRAM = process.env.RADEVODAD_E2E_PROGRAM;
export const ARTIFACTS = process.env.RADEVODAD_E2E_ARTIFACTS;
const WORK = process.env.RADEVODAD_E2E_WORK;
export const TITLE = 'RadevOdad ZERU Rerevevav';

if (!PROGRAM || !ARTIFACTS || !WORK || !process.env.DISPLAY)
  throw new Error('run the end-to-end tests through tests/e2e/run');

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The programs started here, so a wait that times out can say whether one of them, or
// the web process of one of its pages, ended meanwhile: WebKit's own crash, not a wrong
// state of the program.
const started = [];

export function endings() {
  const notes = [];
  for (const { pid, log } of started) {
    let text = '';
    try {
      text = readFileSync(log, 'utf8');
    } catch {
      // not written yet
    }
    for (const m of text.matchAll(/the page of window (\S+) ended \(reason (\d+)\)/g))
      notes.push(`the web process of window ${m[1]} ended (reason ${m[2]}${m[2] === '0' ? ', a crash' : ''}; ${log})`);
    for (const m of text.matchAll(/(?:GLib-GObject|Gtk)-(?:WARNING|CRITICAL) \*\*: [\d:.]+: (invalid [^\n]*)/g))
      notes.push(`the program warned "${m[1]}" (${log})`);
    if (!alive(pid) && !started.find((s) => s.pid === pid).stopping) notes.push(`the program ${pid} ended${kernelNote(pid)} (${log})`);
  }
  return notes;
}

// What the kernel logged about the process `pid` (a segmentation fault, a trap, and in
// which library), where its log may be read.
function kernelNote(pid) {
  try {
    const log = execFileSync('dmesg', [], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'], maxBuffer: 1 << 26 });
    const lines = log.split('\n').filter((l) => l.includes(`[${pid}]`)).map((l) => l.replace(/^\[[\d. ]+\]\s*/, ''));
    return lines.length ? `: the kernel logged "${lines.join('; ')}"` : '';
  } catch {
    return '';
  }
}

export async function until(what, probe, { timeout = 10000, every = 100 } = {}) {
  const end = Date.now() + patient(timeout);
  for (;;) {
    const v = await probe();
    if (v) return v;
    if (Date.now() > end) {
      const notes = endings();
      throw new Error(`timed out waiting for ${what}${notes.length ? ` (meanwhile ${notes.join('; ')})` : ''}`);
    }
    await sleep(every);
  }
}

// A fresh home folder: the program's data (local storage among it) lives under it.
export function makeHome(name = 'home') {
  return mkdtempSync(path.join(WORK, `${name}-`));
}

export function programEnv(home, extra = {}) {
  return {
    ...process.env,
    HOME: home,
    XDG_DATA_HOME: path.join(home, '.local/share'),
    XDG_CACHE_HOME: path.join(home, '.cache'),
    XDG_CONFIG_HOME: path.join(home, '.config'),
    RADEVODAD_AUTOMATION: '1',
    NO_AT_BRIDGE: '1',
    GTK_USE_PORTAL: '0',
    ...extra,
  };
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

export function alive(pid) {
  try {
    process.kill(pid, 0);
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return !/^\d+ \(.*\) Z /.test(stat); // a zombie has ended
  } catch {
    return false;
  }
}

// When the process `pid` started, in milliseconds since the epoch (to 10 ms).
export function startedAt(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const ticks = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[19]);
  const boot = Number(readFileSync('/proc/stat', 'utf8').match(/^btime (\d+)$/m)[1]);
  return boot * 1000 + ticks * 10;
}

let starts = 0;

export class App {
  constructor({ driver, driverPid, session, pid, home, log }) {
    Object.assign(this, { driver, driverPid, session, pid, home, log });
    this.handles = {};
  }

  // Switches WebDriver to the page of `label` ('main' or 'splashscreen').
  async use(label) {
    if (!this.handles[label]) {
      // A window listed may close before it is looked at (the splash at its hand-over), and
      // the main window may not be listed yet on a slow start.
      await until(`the page of window ${label}`, async () => {
        for (const h of await this.session.handles()) {
          try {
            await this.session.switchTo(h);
            const url = await this.session.url();
            this.handles[/splashscreen/.test(url) ? 'splashscreen' : 'main'] = h;
          } catch (e) {
            if (!/no such window/.test(String(e?.message))) throw e;
          }
        }
        return this.handles[label];
      }, { timeout: 15000 });
    }
    if (!this.handles[label]) throw new Error(`no page for window ${label}`);
    await this.session.switchTo(this.handles[label]);
  }

  // {ok, value}: how window.__SHELL__.invoke settled.
  invoke(command, args = {}) {
    return this.session.executeAsync(
      `const [cmd, args, done] = arguments;
       window.__SHELL__.invoke(cmd, args).then((v) => done({ ok: true, value: v }),
                                               (e) => done({ ok: false, value: e }));`,
      [command, args],
    );
  }

  // Runs `body` (an async function's text taking `shell`) in the page; its result.
  run(body, args = []) {
    return this.session.executeAsync(
      `const done = arguments[arguments.length - 1];
       const args = Array.prototype.slice.call(arguments, 0, -1);
       (${body})(window.__SHELL__, ...args).then((v) => done({ ok: true, value: v }),
                                                 (e) => done({ ok: false, value: String(e && e.message || e) }));`,
      args,
    );
  }

  // Records the page's events of this name from now on.
  async listen(event) {
    const r = await this.session.executeAsync(
      `const [name, done] = arguments;
       window.__e2e = window.__e2e || { events: [] };
       window.__SHELL__.listen(name, (e) => window.__e2e.events.push(e))
         .then(() => done(true), (e) => done(String(e)));`,
      [event],
    );
    if (r !== true) throw new Error(`listen ${event}: ${r}`);
  }

  events(event) {
    return this.session.execute(
      `return ((window.__e2e && window.__e2e.events) || []).filter((e) => e.event === arguments[0]);`,
      [event],
    );
  }

  async waitForEvent(event, { count = 1, timeout = 5000 } = {}) {
    return until(`${count} ${event} event(s)`, async () => {
      const list = await this.events(event);
      return list.length >= count ? list : null;
    }, { timeout });
  }

  async screenshot(name) {
    // The view paints a little after the page changes: let two frames and a moment pass,
    // so the picture shows what the test has just checked.
    await this.session.executeAsync('const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done()));').catch(() => {});
    await sleep(400);
    const png = await this.session.screenshot();
    const file = path.join(ARTIFACTS, `${name}.png`);
    writeFileSync(file, Buffer.from(png, 'base64'));
    return file;
  }

  alive() { return alive(this.pid); }

  async waitForExit(timeout = 10000) {
    const entry = started.find((s) => s.pid === this.pid);
    if (entry) entry.stopping = true;
    await until('the program to end', () => !alive(this.pid), { timeout });
  }

  async stop() {
    const entry = started.find((s) => s.pid === this.pid);
    if (entry) entry.stopping = true;
    try {
      await this.session.delete();
    } catch {
      // the program may have ended already
    }
    if (alive(this.pid)) process.kill(this.pid, 'SIGTERM');
    try {
      await this.waitForExit(5000);
    } catch {
      if (alive(this.pid)) process.kill(this.pid, 'SIGKILL');
    }
    if (alive(this.driverPid)) process.kill(this.driverPid, 'SIGTERM');
    await until('WebKitWebDriver to end', () => !alive(this.driverPid), { timeout: 5000 }).catch(() => {
      if (alive(this.driverPid)) process.kill(this.driverPid, 'SIGKILL');
    });
  }
}

// Starts the program through its own WebKitWebDriver on a free loopback port; `program`
// is the executable to start (a copy beside another engine, say).
// The program's name on the session bus. A program that has ended may hold it a moment
// longer, until the bus has seen it go; a start meanwhile would hand itself over to it
// and fail ("Message recipient disconnected from message bus without replying").
const BUS_NAME = 'com.radevodad.mbox-convertor';

export function busNameOwned(name) {
  try {
    const reply = execFileSync('dbus-send', ['--session', '--print-reply', '--dest=org.freedesktop.DBus',
      '/org/freedesktop/DBus', 'org.freedesktop.DBus.NameHasOwner', `string:${name}`],
    { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] });
    return /boolean true/.test(reply);
  } catch {
    return false;
  }
}

export async function startApp({ home = makeHome(), env = {}, program = PROGRAM } = {}) {
  await until('the program before to leave the session bus', () => !busNameOwned(BUS_NAME), { timeout: 15000 });
  const port = await freePort();
  const log = path.join(ARTIFACTS, `program-${process.pid}-${++starts}.log`);
  const out = openSync(log, 'w');
  const driver = spawn('WebKitWebDriver', [`--port=${port}`, '--host=127.0.0.1'], {
    env: programEnv(home, env),
    stdio: ['ignore', out, out],
  });
  const base = `http://127.0.0.1:${port}`;
  try {
    await driverReady(base);
    const session = await newSession(base, {
      'webkitgtk:browserOptions': { binary: program, args: [] },
    });
    await session.setScriptTimeout(120000);
    const pid = await until('the program to start', () => childProcesses(driver.pid).find((p) => p.argv[0] === program)?.pid);
    const app = new App({ driver: base, driverPid: driver.pid, session, pid, home, log });
    started.push({ pid, log });
    await app.use('main');
    return app;
  } catch (e) {
    driver.kill('SIGKILL');
    throw e;
  }
}

// Starts the program directly (not under WebDriver), e.g. as a second start; resolves
// with its exit status once it ends.
export function runProgram(args, { home, env = {}, timeout = 15000 } = {}) {
  return new Promise((resolve, reject) => {
    const started = Date.now();
    const child = spawn(PROGRAM, args, { env: programEnv(home ?? makeHome(), env), stdio: ['ignore', 'pipe', 'pipe'] });
    let output = '';
    child.stdout.on('data', (d) => (output += d));
    child.stderr.on('data', (d) => (output += d));
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`the program did not end within ${patient(timeout)} ms:\n${output}`));
    }, patient(timeout));
    child.on('exit', (code, signal) => {
      clearTimeout(timer);
      resolve({ code, signal, output, ms: Date.now() - started });
    });
  });
}

// ---- X11 ---------------------------------------------------------------------------

function x(tool, args) {
  try {
    return execFileSync(tool, args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] });
  } catch {
    return '';
  }
}

// Mapped top-level windows with their geometry: the program's, or those whose title
// matches `pattern`.
export function visibleWindows(pattern = `^${TITLE}$`) {
  const ids = x('xdotool', ['search', '--onlyvisible', '--name', pattern]).split('\n').filter(Boolean);
  return ids.map((id) => {
    const info = x('xwininfo', ['-id', id]);
    const num = (label) => Number((info.match(new RegExp(`${label}:\\s+(-?\\d+)`)) || [])[1]);
    return {
      id: Number(id),
      x: num('Absolute upper-left X'),
      y: num('Absolute upper-left Y'),
      width: num('Width'),
      height: num('Height'),
      mapped: /Map State: IsViewable/.test(info),
    };
  }).filter((w) => w.mapped);
}

export function focusedWindow() {
  return Number(x('xdotool', ['getwindowfocus']).trim());
}

export function screenSize() {
  const info = x('xwininfo', ['-root']);
  return {
    width: Number((info.match(/Width:\s+(\d+)/) || [])[1]),
    height: Number((info.match(/Height:\s+(\d+)/) || [])[1]),
  };
}

// A picture of one X window as the screen shows it (transparency included), when
// ImageMagick's import is at hand.
export function captureWindow(id, name) {
  const file = path.join(ARTIFACTS, `${name}.png`);
  x('import', ['-window', String(id), file]);
  return file;
}

export function ensureDir(dir) {
  mkdirSync(dir, { recursive: true });
  return dir;
}
