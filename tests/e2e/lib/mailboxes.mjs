// Test mailboxes, made by mboxgen, the generator built beside the program.
import { execFileSync } from 'node:child_process';
import path from 'node:path';

import { PROGRAM } from './app.mjs';

const MBOXGEN = path.join(path.dirname(PROGRAM), 'mboxgen');

// mboxgen('bulk', file, '--count', 3): runs the generator with these arguments.
export const mboxgen = (...args) => execFileSync(MBOXGEN, args.map(String), { stdio: 'ignore' });
