// The machine's processes as /proc lists them, for finding the ones a test's program started.
import { readFileSync, readdirSync } from 'node:fs';

// Every process with its parent and command line; one that ends while it is read is left out.
export function processes() {
  const found = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      const argv = readFileSync(`/proc/${entry}/cmdline`, 'utf8').split('\0');
      found.push({ pid: Number(entry), ppid, argv });
    } catch {
      // gone meanwhile
    }
  }
  return found;
}

export const childProcesses = (pid) => processes().filter((p) => p.ppid === pid);
