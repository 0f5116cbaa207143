// Files a run has written, found on disk.
import { readdirSync } from 'node:fs';
import path from 'node:path';

// Every file below `dir` whose name ends with `ext` (in any case).
export function filesUnder(dir, ext) {
  const found = [];
  const walk = (d) => {
    for (const e of readdirSync(d, { withFileTypes: true })) {
      const p = path.join(d, e.name);
      if (e.isDirectory()) walk(p);
      else if (e.name.toLowerCase().endsWith(ext)) found.push(p);
    }
  };
  walk(dir);
  return found;
}
