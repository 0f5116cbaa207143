// A small client of the W3C WebDriver protocol over fetch: just what the tests use.
import { patient } from './patience.mjs';

export class WebDriverError extends Error {
  constructor(method, path, status, value) {
    super(`${method} ${path}: ${status} ${value?.error ?? ''} ${value?.message ?? ''}`.trim());
    this.value = value;
  }
}

async function call(base, method, path, body, timeoutMs = 150000) {
  const res = await fetch(base + path, {
    method,
    signal: AbortSignal.timeout(patient(timeoutMs)),
    headers: body === undefined ? {} : { 'content-type': 'application/json; charset=utf-8' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await res.text();
  let json;
  try {
    json = JSON.parse(text);
  } catch {
    throw new WebDriverError(method, path, res.status, { error: 'bad reply', message: text.slice(0, 200) });
  }
  if (!res.ok || (json.value && typeof json.value === 'object' && 'error' in json.value && !Array.isArray(json.value)))
    throw new WebDriverError(method, path, res.status, json.value);
  return json.value;
}

export class Session {
  constructor(base, id) {
    this.base = base;
    this.id = id;
  }

  cmd(method, path, body) {
    return call(this.base, method, `/session/${this.id}${path}`, body);
  }

  handles() { return this.cmd('GET', '/window/handles'); }
  currentHandle() { return this.cmd('GET', '/window'); }
  switchTo(handle) { return this.cmd('POST', '/window', { handle }); }
  // Into the frame that `element` (a reference an execute gave back) holds, and out again.
  switchToFrame(element) { return this.cmd('POST', '/frame', { id: element }); }
  switchToParentFrame() { return this.cmd('POST', '/frame/parent', {}); }
  url() { return this.cmd('GET', '/url'); }
  rect() { return this.cmd('GET', '/window/rect'); }
  screenshot() { return this.cmd('GET', '/screenshot'); }
  setScriptTimeout(ms) { return this.cmd('POST', '/timeouts', { script: ms }); }

  // The script sees its arguments as `arguments`; the value it returns is the result.
  execute(script, args = []) { return this.cmd('POST', '/execute/sync', { script, args }); }
  // The script ends by calling its last argument with the result.
  executeAsync(script, args = []) { return this.cmd('POST', '/execute/async', { script, args }); }

  delete() { return call(this.base, 'DELETE', `/session/${this.id}`); }
}

export async function newSession(base, capabilities) {
  const value = await call(base, 'POST', '/session', { capabilities: { alwaysMatch: capabilities } }, 30000);
  return new Session(base, value.sessionId);
}

export async function driverReady(base, timeoutMs = 10000) {
  const end = Date.now() + patient(timeoutMs);
  for (;;) {
    try {
      const v = await call(base, 'GET', '/status', undefined, 2000);
      if (v && v.ready !== false) return;
    } catch {
      // not listening yet
    }
    if (Date.now() > end) throw new Error(`WebDriver at ${base} did not come up`);
    await new Promise((r) => setTimeout(r, 100));
  }
}
