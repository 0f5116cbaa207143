// A copy of the program beside a stand-in engine that runs the real one, so a test can
// hold a conversion at a point of its choosing instead of racing it.
//
// The stand-in passes every run on to the real engine. A run of the verb named in the
// file `hold` of the gate folder ("convert 1"), started while that file exists, is
// stopped (SIGSTOP) at its first progress line whose count reaches the number there, and
// `held` is written; it goes on (SIGCONT) once `hold` is removed. Each pause the held
// run reports writes its progress line to `paused`. The real engine then runs as the
// stand-in's child and is killed when the stand-in ends, as the program ends the engine
// it started by its process id.
import { chmodSync, copyFileSync, existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';

import { PROGRAM, until } from './app.mjs';

const REAL_ENGINE = path.join(path.dirname(PROGRAM), 'tamloEngine.exe');

const script = (real) => `#!/bin/bash
real=${JSON.stringify(real)}
gate=\${E2E_ENGINE_GATE:-}
verb="" at=""
[ -n "$gate" ] && [ -e "$gate/hold" ] && read -r verb at <"$gate/hold"
if [ -z "$verb" ] || [ "\${1:-}" != "$verb" ]; then exec "$real" "$@"; fi
# A conversion holds itself after reading message <at> while the hold file is there
# (the engine's test hook), a fixed point of the run however fast it goes; other
# verbs are stopped at their first progress line at or past <at>.
if [ "$verb" = convert ] && [ -n "$at" ]; then
  export TAMLO_TEST_HOLD="message-$at:$gate/hold"
  at=""
fi
lines="$gate/stderr.$$"
mkfifo "$lines"
# The real engine ends with the stand-in (a cancel ends the stand-in). Its input is the
# stand-in's own (a request on standard input), which a job in the background would
# otherwise read from /dev/null.
setpriv --pdeathsig KILL -- "$real" "$@" <&0 2>"$lines" &
engine=$!
exec 3<"$lines"
rm -f "$lines"
echo "$engine" >"$gate/engine"
while IFS= read -r line <&3; do
  printf '%s\\n' "$line" >&2
  if [ -n "$at" ] && [[ $line =~ ^PROGRESS:([0-9]+): ]] && (( BASH_REMATCH[1] >= at )); then
    kill -STOP "$engine"
    : >"$gate/held"
    while [ -e "$gate/hold" ]; do sleep 0.05; done
    kill -CONT "$engine"
    at=""
  fi
  if [[ $line == HOLD:message-* ]]; then : >"$gate/held"; fi
  if [[ $line == PROGRESS:*:Paused ]]; then printf '%s\\n' "$line" >"$gate/paused"; fi
done
wait "$engine"
`;

// A copy of the program in `bin` beside `script` as its engine; the paths of both.
export function programBeside(bin, script) {
  mkdirSync(bin, { recursive: true });
  const program = path.join(bin, path.basename(PROGRAM));
  copyFileSync(PROGRAM, program);
  chmodSync(program, 0o755);
  const engine = path.join(bin, 'tamloEngine.exe');
  writeFileSync(engine, script);
  chmodSync(engine, 0o755);
  return { program, engine };
}

export class GatedEngine {
  // Makes the copy under `dir`: `program` is the executable to start.
  constructor(dir) {
    this.dir = dir;
    this.gate = path.join(dir, 'gate');
    mkdirSync(this.gate, { recursive: true });
    this.program = programBeside(path.join(dir, 'bin'), script(REAL_ENGINE)).program;
  }

  // The environment the program needs for the gate to work.
  get env() {
    return { E2E_ENGINE_GATE: this.gate };
  }

  file(name) {
    return path.join(this.gate, name);
  }

  // The next run of `verb` stops once its progress reaches `count`.
  hold(count = 1, verb = 'convert') {
    for (const name of ['held', 'paused', 'engine']) rmSync(this.file(name), { force: true });
    writeFileSync(this.file('hold'), `${verb} ${count}\n`);
  }

  async waitHeld(timeout = 120000) {
    await until('the conversion to be held', () => existsSync(this.file('held')), { timeout });
  }

  release() {
    rmSync(this.file('hold'), { force: true });
  }

  // The process id of the real engine of the newest held run.
  enginePid() {
    return Number(readFileSync(this.file('engine'), 'utf8').trim());
  }

  // The count of the pause the engine last reported, once it has.
  async waitPaused(timeout = 120000) {
    const line = await until('the engine to report its pause', () => {
      try {
        return readFileSync(this.file('paused'), 'utf8').trim() || null;
      } catch {
        return null;
      }
    }, { timeout });
    return Number(line.split(':')[1]);
  }
}
