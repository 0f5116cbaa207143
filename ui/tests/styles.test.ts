import postcss from "postcss";
import tailwindcss from "tailwindcss";
import { describe, expect, it } from "vitest";
import config from "../tailwind.config";

// Runs the project's Tailwind set-up over a few class names and returns the CSS.
async function utilities(classes: string): Promise<string> {
  const result = await postcss([
    tailwindcss({ ...config, content: [{ raw: `<div class="${classes}"></div>`, extension: "html" }] }),
  ]).process("@tailwind utilities;", { from: undefined });
  return result.css;
}

describe("style sheet pipeline", () => {
  it("uses the Tailwind 3 palette, with blue also named primary", async () => {
    const css = await utilities("bg-gray-700 text-blue-600 text-primary-600 border-red-500 bg-gray-950");
    expect(css).toMatch(/\.bg-gray-700 \{[^}]*rgb\(55 65 81/);
    expect(css).toMatch(/\.text-blue-600 \{[^}]*rgb\(37 99 235/);
    expect(css).toMatch(/\.text-primary-600 \{[^}]*rgb\(37 99 235/);
    expect(css).toMatch(/\.border-red-500 \{[^}]*rgb\(239 68 68/);
    expect(css).toMatch(/\.bg-gray-950 \{[^}]*rgb\(3 7 18/);
  });

  it("applies dark-theme rules below the element with the class dark", async () => {
    const css = await utilities("dark:bg-gray-900");
    expect(css).toContain(".dark\\:bg-gray-900:is(.dark *)");
    expect(css).not.toContain("prefers-color-scheme");
  });
});
