#!/usr/bin/env node
// Holds the interface's one-way layering: the shared folders (native, state, i18n, theme,
// components, auth) sit below the screens, the screens below app, and no screen reaches
// into another (a screen's own subfolders, such as the e-mail tab inside convert, belong to
// it). Prints every import that points the wrong way and fails when there is one.
import { readdirSync, readFileSync, statSync } from "node:fs";
import { dirname, join, relative, resolve, sep } from "node:path";
import { fileURLToPath } from "node:url";

const SHARED = new Set(["native", "state", "i18n", "theme", "components", "auth"]);

// Where a file under src sits: its layer and, for a screen, which one.
export function placeOf(path) {
  const parts = path.split("/");
  if (parts.length === 1) return { layer: 3, name: "entry" };
  const [top, second] = parts;
  if (SHARED.has(top)) return { layer: 0, name: top };
  if (top === "screens") return { layer: 1, name: parts.length > 2 ? `screens/${second}` : "screens" };
  if (top === "app") return { layer: 2, name: "app" };
  return null;
}

// Why an import from one src file to another breaks the layering, or null when it does not.
export function wrongArrow(from, to) {
  const a = placeOf(from);
  const b = placeOf(to);
  if (!a || !b) return `${!a ? from : to} lies outside the known folders`;
  if (b.layer > a.layer) return `${a.name} sits below ${b.name}`;
  if (a.layer === 1 && b.layer === 1 && a.name !== b.name) return `${a.name} imports another screen, ${b.name}`;
  return null;
}

const IMPORT = /(?:^|[\s;])(?:import|export)\s[^'"]*?from\s*["']([^"']+)["']|(?:^|[\s;])import\s*["']([^"']+)["']|\bimport\(\s*["']([^"']+)["']\s*\)/g;

export function importsOf(text) {
  const found = [];
  for (const m of text.matchAll(IMPORT)) found.push(m[1] ?? m[2] ?? m[3]);
  return found;
}

const isFolder = (path) => {
  try {
    return statSync(path).isDirectory();
  } catch {
    return false;
  }
};

function sourceFiles(dir) {
  const out = [];
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) out.push(...sourceFiles(path));
    else if (/\.(ts|tsx|js|jsx|mjs)$/.test(name)) out.push(path);
  }
  return out;
}

export function check(src) {
  const problems = [];
  for (const file of sourceFiles(src)) {
    for (const spec of importsOf(readFileSync(file, "utf8"))) {
      if (!spec.startsWith(".")) continue; // packages
      const target = resolve(dirname(file), spec);
      // A folder import names the folder's index.
      const rel = relative(src, isFolder(target) ? join(target, "index") : target);
      if (rel.startsWith("..")) continue; // test helpers beside src
      const from = relative(src, file).split(sep).join("/");
      const why = wrongArrow(from, rel.split(sep).join("/"));
      if (why) problems.push(`${from} -> ${spec}: ${why}`);
    }
  }
  return problems;
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const src = resolve(dirname(fileURLToPath(import.meta.url)), "..", "src");
  const problems = check(src);
  for (const p of problems) console.error(p);
  if (problems.length > 0) {
    console.error(`${problems.length} import(s) break the interface's layering`);
    process.exit(1);
  }
  console.log("interface layering holds");
}
