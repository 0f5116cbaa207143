// Waiting for the program's start-up work to be over before a figure is taken.
import { readFileSync } from 'node:fs';

import { descendants } from '../lib/proc.mjs';

// CPU ticks the program and its helpers have used so far.
export function ticks(pid) {
  let sum = 0;
  for (const p of descendants(pid)) {
    try {
      const stat = readFileSync(`/proc/${p}/stat`, 'utf8');
      const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      sum += Number(f[11]) + Number(f[12]);
    } catch {
      // ended meanwhile
    }
  }
  return sum;
}

// The web process compiles its shaders and paints in bursts for a while after the first
// paint: a whole second without more than a tick in any quarter of it, 20 s at most.
export async function waitQuiet(pid) {
  for (let last = ticks(pid), quiet = 0, waited = 0; quiet < 4 && waited < 20000; waited += 250) {
    await new Promise((r) => setTimeout(r, 250));
    const now = ticks(pid);
    quiet = now - last <= 1 ? quiet + 1 : 0;
    last = now;
  }
}
