// The argument keys the page sends with each command against the keys the program's
// dispatcher decodes for it, read from both sources. A key renamed on one side only
// would otherwise pass every other test: the page's tests see their own keys, the
// program's tests send the keys they expect, and the program ignores a key it does not
// decode (an optional one then simply reads as absent).
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join, relative, resolve } from "node:path";
import ts from "typescript";
import { describe, expect, it } from "vitest";

const UI = resolve(import.meta.dirname, "..");
const DISPATCHER = resolve(UI, "../src/shell/dispatcher.cpp");

// Keys the page sends that the program does not decode, on purpose.
const SENT_NOT_DECODED: Record<string, string[]> = {
  // The calling window is injected by the shell; a `window` key is ignored.
  detect_outlook_pst_files: ["window"],
  // Two send options that the native side does not take.
  pst_send: ["organizeByDataType", "preserveFolderStructure"],
};

// Keys the program decodes that the page never sends, on purpose.
const DECODED_NOT_SENT: Record<string, string[]> = {
  // Optional; the page sends its send option as `preserveFolderStructure`, which nothing
  // reads, so the send always goes without it.
  pst_send: ["preserveStructure"],
};

// Commands the program answers that the page never calls.
const NEVER_CALLED = [
  "close_splashscreen",
  "get_service_health",
  "greet",
  "handle_oauth_deep_link",
  "initiate_oauth2_flow",
  "restart_backend",
  "select_export_directory",
  "select_pst_files",
  "select_pst_folder",
];

// ---- The program's side: the command table of dispatcher.cpp ----------------------

const DECODE_CALL = /\.(?:text|boolean|i32|texts|optional_boolean|optional_json)\("([^"]*)"\)/g;

// The text from `open` (an opening brace) to its matching closing brace; braces inside
// string and character literals and line comments do not count.
function braced(text: string, open: number): string {
  let depth = 0;
  for (let i = open; i < text.length; i++) {
    const c = text[i];
    if (c === '"' || c === "'") {
      for (i++; i < text.length && text[i] !== c; i++) if (text[i] === "\\") i++;
    } else if (c === "/" && text[i + 1] === "/") {
      while (i < text.length && text[i] !== "\n") i++;
    } else if (c === "{") depth++;
    else if (c === "}" && --depth === 0) return text.slice(open, i + 1);
  }
  throw new Error(`unbalanced braces from offset ${open}`);
}

function decodedKeys(source: string): Map<string, string[]> {
  // Free functions of the file (decoders the table's entries call or name), by name.
  const helpers = new Map<string, string>();
  for (const m of source.matchAll(/^[A-Za-z][^\n;{}]*?(?<![:\w])(\w+)\([^;{}]*\)\s*(?:const\s*)?\{/gm)) {
    helpers.set(m[1], braced(source, m.index + m[0].length - 1));
  }
  const keysOf = (text: string, seen: Set<string>): string[] => {
    const keys = [...text.matchAll(DECODE_CALL)].map((m) => m[1]);
    for (const [name, body] of helpers) {
      if (seen.has(name) || !new RegExp(`\\b${name}\\b`).test(text)) continue;
      keys.push(...keysOf(body, new Set([...seen, name])));
    }
    return keys;
  };

  const table = /std::array<Entry, (\d+)> kCommands\{/.exec(source);
  if (!table) throw new Error("the command table kCommands was not found");
  const body = braced(source, table.index + table[0].length - 1);
  const starts = [...body.matchAll(/\{\{"(\w+)", Mode::\w+\}/g)];
  if (starts.length !== Number(table[1]))
    throw new Error(`read ${starts.length} entries of a table of ${table[1]}`);

  const out = new Map<string, string[]>();
  starts.forEach((m, i) => {
    const entry = body.slice(m.index, i + 1 < starts.length ? starts[i + 1].index : body.length);
    out.set(m[1], keysOf(entry, new Set()));
  });
  // Every key the file decodes belongs to some command: none was passed over.
  const all = new Set([...out.values()].flat());
  for (const m of source.matchAll(DECODE_CALL)) {
    if (!all.has(m[1])) throw new Error(`the key ${m[1]} is decoded outside every command`);
  }
  return out;
}

// ---- The page's side: every invoke() of a program command ---------------------------

interface Sent {
  command: string;
  keys: string[];
  where: string;
}

type Env = Map<string, ts.Expression | undefined>;

function sourceFiles(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return sourceFiles(path);
    return /\.tsx?$/.test(name) && !/\.test\.tsx?$/.test(name) ? [path] : [];
  });
}

const literalText = (e: ts.Expression | undefined) =>
  e && (ts.isStringLiteral(e) || ts.isNoSubstitutionTemplateLiteral(e)) ? e.text : undefined;

function fail(node: ts.Node, why: string): never {
  const file = node.getSourceFile();
  const { line } = file.getLineAndCharacterOfPosition(node.getStart());
  throw new Error(`${relative(UI, file.fileName)}:${line + 1}: ${why}`);
}

function sentKeys(file: ts.SourceFile): Sent[] {
  // The file's own functions, through which a command name may travel to invoke().
  const functions = new Map<string, ts.SignatureDeclaration & { body?: ts.Node }>();
  const collect = (node: ts.Node) => {
    if (ts.isFunctionDeclaration(node) && node.name) functions.set(node.name.text, node);
    if (ts.isVariableDeclaration(node) && ts.isIdentifier(node.name) && node.initializer &&
        (ts.isArrowFunction(node.initializer) || ts.isFunctionExpression(node.initializer)))
      functions.set(node.name.text, node.initializer);
    ts.forEachChild(node, collect);
  };
  collect(file);

  const keysOf = (e: ts.Expression | undefined, env: Env): string[] => {
    if (e === undefined) return [];
    while (ts.isParenthesizedExpression(e) || ts.isAsExpression(e)) e = e.expression;
    if (ts.isObjectLiteralExpression(e)) {
      return e.properties.flatMap((p) => {
        if (ts.isSpreadAssignment(p)) return keysOf(p.expression, env);
        if ((ts.isPropertyAssignment(p) || ts.isShorthandPropertyAssignment(p)) &&
            (ts.isIdentifier(p.name) || ts.isStringLiteral(p.name)))
          return [p.name.text];
        return fail(p, "an argument key the test cannot read");
      });
    }
    if (ts.isConditionalExpression(e)) return [...keysOf(e.whenTrue, env), ...keysOf(e.whenFalse, env)];
    if (ts.isIdentifier(e) && env.has(e.text)) return keysOf(env.get(e.text), new Map());
    if (ts.isIdentifier(e)) return localObjectKeys(e);
    return fail(e, "arguments built in a way the test cannot read");
  };

  // A `const name = {...}` of the function that names it, and its `name.key = ...` after.
  const localObjectKeys = (id: ts.Identifier): string[] => {
    let scope: ts.Node = id;
    while (!ts.isFunctionLike(scope) && !ts.isSourceFile(scope)) scope = scope.parent;
    const keys: string[] = [];
    let declared = false;
    const walk = (n: ts.Node) => {
      if (ts.isVariableDeclaration(n) && ts.isIdentifier(n.name) && n.name.text === id.text) {
        declared = true;
        keys.push(...keysOf(n.initializer, new Map()));
      }
      if (ts.isBinaryExpression(n) && n.operatorToken.kind === ts.SyntaxKind.EqualsToken &&
          ts.isPropertyAccessExpression(n.left) && ts.isIdentifier(n.left.expression) &&
          n.left.expression.text === id.text)
        keys.push(n.left.name.text);
      ts.forEachChild(n, walk);
    };
    walk(scope);
    return declared ? keys : fail(id, `the arguments ${id.text} are not a local object`);
  };

  // The keys that reach invoke() from a call of `callee` whose argument `nameAt` is the
  // command name, `args` being that call's arguments; undefined when the name never
  // reaches invoke() (the text was no command name).
  const through = (callee: string, args: readonly ts.Expression[], nameAt: number, env: Env,
                   seen: Set<string>): string[] | undefined => {
    if (callee === "invoke") return nameAt === 0 ? keysOf(args[1], env) : undefined;
    const fn = functions.get(callee);
    const param = fn?.parameters[nameAt]?.name;
    if (!fn?.body || !param || !ts.isIdentifier(param) || seen.has(`${callee}/${nameAt}`)) return undefined;
    const inner: Env = new Map();
    fn.parameters.forEach((p, i) => {
      if (!ts.isIdentifier(p.name)) return;
      const given = args[i] && ts.isIdentifier(args[i]) && env.has(args[i].text) ? env.get(args[i].text) : args[i];
      inner.set(p.name.text, given ?? p.initializer);
    });
    let found: string[] | undefined;
    const walk = (n: ts.Node) => {
      if (found === undefined && ts.isCallExpression(n) && ts.isIdentifier(n.expression)) {
        const k = n.arguments.findIndex((a) => ts.isIdentifier(a) && a.text === param.text);
        if (k >= 0) found = through(n.expression.text, n.arguments, k, inner, new Set([...seen, `${callee}/${nameAt}`]));
      }
      if (found === undefined) ts.forEachChild(n, walk);
    };
    walk(fn.body);
    return found;
  };

  const sent: Sent[] = [];
  const visit = (node: ts.Node) => {
    if (ts.isCallExpression(node) && ts.isIdentifier(node.expression)) {
      const callee = node.expression.text;
      node.arguments.forEach((a, i) => {
        const command = literalText(a);
        // The shell's own plugin commands never reach the dispatcher.
        if (command === undefined || command.startsWith("plugin:")) return;
        const keys = through(callee, node.arguments, i, new Map(), new Set());
        if (keys === undefined) return;
        const { line } = file.getLineAndCharacterOfPosition(node.getStart());
        sent.push({ command, keys, where: `${relative(UI, file.fileName)}:${line + 1}` });
      });
    }
    ts.forEachChild(node, visit);
  };
  visit(file);
  return sent;
}

function pageCalls(): Sent[] {
  return sourceFiles(resolve(UI, "src")).flatMap((path) =>
    sentKeys(ts.createSourceFile(path, readFileSync(path, "utf8"), ts.ScriptTarget.Latest, true)),
  );
}

const sorted = (keys: Iterable<string>) => [...new Set(keys)].sort();

describe("command argument keys, page against program", () => {
  const decoded = decodedKeys(readFileSync(DISPATCHER, "utf8"));
  const calls = pageCalls();

  it("reads both sides", () => {
    expect(decoded.size).toBeGreaterThanOrEqual(30);
    expect(decoded.get("pst_send")).toContain("refreshToken");
    expect(calls.length).toBeGreaterThan(20);
  });

  it("calls only commands the program has", () => {
    for (const c of calls) expect(decoded.has(c.command), `${c.where}: ${c.command}`).toBe(true);
  });

  it("sends, at every call, exactly the keys the program decodes", () => {
    for (const c of calls) {
      const wanted = decoded.get(c.command) ?? [];
      const sent = c.keys.filter((k) => !(SENT_NOT_DECODED[c.command] ?? []).includes(k));
      const read = wanted.filter((k) => !(DECODED_NOT_SENT[c.command] ?? []).includes(k));
      expect.soft(
        { sentNotDecoded: sorted(sent.filter((k) => !read.includes(k))), decodedNotSent: sorted(read.filter((k) => !sent.includes(k))) },
        `${c.where}: keys of ${c.command}`,
      ).toEqual({ sentNotDecoded: [], decodedNotSent: [] });
    }
  });

  it("keeps the keys left apart on purpose apart", () => {
    // Each listed exception still holds: a listed key that one side took up (or a command
    // that the page began calling) belongs to the checked keys instead.
    for (const [command, keys] of Object.entries(SENT_NOT_DECODED)) {
      const at = calls.filter((c) => c.command === command);
      expect(at.length, command).toBeGreaterThan(0);
      for (const k of keys) {
        expect(decoded.get(command), `${command} decodes ${k}`).not.toContain(k);
        expect(at.every((c) => c.keys.includes(k)), `${command} sends ${k}`).toBe(true);
      }
    }
    for (const [command, keys] of Object.entries(DECODED_NOT_SENT)) {
      for (const k of keys) {
        expect(decoded.get(command), `${command} decodes ${k}`).toContain(k);
        expect(calls.some((c) => c.command === command && c.keys.includes(k)), `${command} sends ${k}`).toBe(false);
      }
    }
    const called = new Set(calls.map((c) => c.command));
    expect(sorted([...decoded.keys()].filter((n) => !called.has(n)))).toEqual(NEVER_CALLED);
  });
});

describe("the readers of both sides", () => {
  const file = (text: string) => ts.createSourceFile("/x/page.ts", text, ts.ScriptTarget.Latest, true);

  it("follow a command name through the page's own wrappers and local argument objects", () => {
    const sent = sentKeys(
      file(`
        async function call(line: string, name: string, args: Record<string, unknown> = {}) { return invoke(name, args); }
        function control(line: string, name: string, id: string) { return call(line, name, { conversionId: id }); }
        export const a = () => control("x", "pst_pause", "c1");
        export const b = () => call("x", "pst_read_logs");
        export function c(p: string, more: boolean) {
          const args: Record<string, unknown> = { pstFilePath: p, ...(more ? { extra: 1 } : {}) };
          if (more) args.late = true;
          return call("x", "pst_extract_folder", args);
        }
        export const d = () => invoke("plugin:fs|exists", { path: "/" });
        export const e = () => invoke("open_url", { url: "u" });
      `),
    );
    expect(sent.map((s) => [s.command, sorted(s.keys)])).toEqual([
      ["pst_pause", ["conversionId"]],
      ["pst_read_logs", []],
      ["pst_extract_folder", ["extra", "late", "pstFilePath"]],
      ["open_url", ["url"]],
    ]);
  });

  it("refuse arguments they cannot read instead of passing them over", () => {
    expect(() => sentKeys(file(`export const f = (o: object) => invoke("pst_explore", o);`))).toThrow(/not a local object/);
    expect(() => sentKeys(file(`export const f = () => invoke("pst_explore", make());`))).toThrow(/cannot read/);
  });

  it("read a table entry's keys, also through the decoders it names", () => {
    const source = [
      "Result<Account> decode_account(const ArgDecoder& d) {",
      '  ARG(u, d.text("username"));',
      "  return Account{u};",
      "}",
      "asio::awaitable<CommandResult> decode_send(std::shared_ptr<webshell::Invocation> c) {",
      "  CO_ARG(a, decode_account(d));",
      '  CO_ARG(o, d.optional_json("options"));',
      "}",
      "const std::array<Entry, 2> kCommands{{",
      '    {{"pst_send", Mode::Async}, nullptr, decode_send},',
      '    {{"pst_pause", Mode::Async},',
      "     [](const ArgDecoder& d, webshell::Invocation&) -> CommandResult {",
      '       ARG(id, d.text("conversionId"));',
      "       return operations::pst_pause(id);",
      "     }},",
      "}};",
      "",
    ].join("\n");
    expect(Object.fromEntries(decodedKeys(source))).toEqual({
      pst_send: ["options", "username"],
      pst_pause: ["conversionId"],
    });
    expect(Object.fromEntries(decodedKeys(source.replace('return operations', 'log("}{\\"}"); // }\n return operations'))))
      .toEqual({ pst_send: ["options", "username"], pst_pause: ["conversionId"] });
    expect(() => decodedKeys(source.replace("Entry, 2>", "Entry, 3>"))).toThrow(/2 entries of a table of 3/);
    expect(() => decodedKeys(source + 'void stray(const ArgDecoder& d) { d.text("lost"); }')).toThrow(/lost/);
  });
});
