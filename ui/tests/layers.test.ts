// The layering check on a small tree with one import of each kind, right and wrong.
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { afterEach, describe, expect, it } from "vitest";
// @ts-expect-error plain script without types
import { check } from "../scripts/check-layers.mjs";

let root: string | null = null;
afterEach(() => {
  if (root) rmSync(root, { recursive: true, force: true });
  root = null;
});

function tree(files: Record<string, string>): string {
  root = mkdtempSync(join(tmpdir(), "layers-"));
  for (const [path, text] of Object.entries(files)) {
    mkdirSync(dirname(join(root, path)), { recursive: true });
    writeFileSync(join(root, path), text);
  }
  return root;
}

describe("interface layering check", () => {
  it("passes the arrows that point down and within one screen", () => {
    const src = tree({
      "main.tsx": 'import "./app/App";',
      "app/App.tsx": 'import { A } from "../screens/a/A";\nimport { s } from "../state";',
      "state/index.ts": 'import { t } from "../i18n/t";\nexport const s = 1;',
      "i18n/t.ts": "export const t = 1;",
      "screens/a/A.tsx": 'import { y } from "./sub/y";\nimport { s } from "../../state";\nimport { f } from "../../../tests/fake";',
      "screens/a/sub/y.ts": 'import { A } from "../A";\nimport React from "react";',
    });
    expect(check(src)).toEqual([]);
  });

  it("names each import that points up or into another screen", () => {
    const src = tree({
      "native/n.ts": 'import { y } from "../screens/a/sub/y";',
      "screens/a/A.tsx": 'import {\n  b,\n} from "../b";\nexport const late = () => import("../../app/App");',
      "screens/a/sub/y.ts": "export const y = 1;",
      "screens/b/index.ts": "export const b = 1;",
      "components/C.tsx": 'export { App } from "../app/App";',
      "app/App.tsx": 'import "../main";',
      "main.tsx": "",
    });
    expect([...check(src)].sort()).toEqual([
      "app/App.tsx -> ../main: app sits below entry",
      "components/C.tsx -> ../app/App: components sits below app",
      "native/n.ts -> ../screens/a/sub/y: native sits below screens/a",
      "screens/a/A.tsx -> ../../app/App: screens/a sits below app",
      "screens/a/A.tsx -> ../b: screens/a imports another screen, screens/b",
    ]);
  });
});
