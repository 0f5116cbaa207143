import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { describe, expect, it } from "vitest";

const root = resolve(import.meta.dirname, "..");
const read = (name: string) => readFileSync(resolve(root, name), "utf8");

function parse(html: string, type: DOMParserSupportedType = "text/html") {
  return new DOMParser().parseFromString(html, type);
}

// Style rules of the page, by selector, with whitespace collapsed.
function rules(doc: Document): Map<string, string> {
  const out = new Map<string, string>();
  const css = [...doc.querySelectorAll("style")].map((s) => s.textContent ?? "").join("\n");
  for (const m of css.replace(/\/\*[\s\S]*?\*\//g, "").matchAll(/([^{}]+)\{([^}]*)\}/g)) {
    const selector = m[1].replace(/\s+/g, " ").trim();
    out.set(selector, (out.get(selector) ?? "") + m[2].replace(/\s+/g, " "));
  }
  return out;
}

describe("splash page", () => {
  const doc = parse(read("splashscreen.html"));

  it("runs no script at all", () => {
    expect(doc.querySelectorAll("script")).toHaveLength(0);
    for (const el of doc.querySelectorAll("*")) {
      for (const attr of el.getAttributeNames()) expect(attr.startsWith("on")).toBe(false);
    }
    expect(read("splashscreen.html")).not.toMatch(/javascript:/i);
  });

  it("declares language, character set and viewport", () => {
    expect(doc.documentElement.lang).toBe("en");
    expect(doc.querySelector("meta[charset]")?.getAttribute("charset")?.toUpperCase()).toBe("UTF-8");
    expect(doc.querySelector('meta[name="viewport"]')?.getAttribute("content")).toBe(
      "width=device-width, initial-scale=1.0",
    );
  });

  it("shows exactly one picture, the splash image", () => {
    const body = doc.body;
    expect(body.children).toHaveLength(1);
    const img = body.querySelector("img");
    expect(img).not.toBeNull();
    expect(img!.getAttribute("src")).toBe("./splash.svg");
    expect(img!.classList.contains("splash-image")).toBe(true);
    expect(img!.getAttribute("alt")?.trim().length).toBeGreaterThan(0);
  });

  it("styles a transparent, unselectable, centred page and a covering picture", () => {
    const r = rules(doc);
    const all = r.get("*") ?? "";
    expect(all).toMatch(/margin: ?0/);
    expect(all).toMatch(/padding: ?0/);
    expect(all).toMatch(/background: ?transparent/);
    expect(all).toMatch(/box-sizing: ?border-box/);
    const page = r.get("html, body") ?? "";
    expect(page).toMatch(/width: ?100%/);
    expect(page).toMatch(/height: ?100%/);
    expect(page).toMatch(/overflow: ?hidden/);
    expect(page).toMatch(/background: ?transparent/);
    const body = r.get("body") ?? "";
    expect(body).toMatch(/display: ?flex/);
    expect(body).toMatch(/align-items: ?center/);
    expect(body).toMatch(/justify-content: ?center/);
    expect(body).toMatch(/(^|[^-])user-select: ?none/);
    expect(body).toMatch(/-webkit-user-select: ?none/);
    expect(body).toMatch(/cursor: ?default/);
    const image = r.get(".splash-image") ?? "";
    expect(image).toMatch(/pointer-events: ?none/);
    expect(image).toMatch(/width: ?100%/);
    expect(image).toMatch(/height: ?100%/);
    expect(image).toMatch(/object-fit: ?cover/);
    expect(image).toMatch(/display: ?block/);
    // A picture that fails to load is hidden: it masks itself, and shows no alt text.
    expect(image).toMatch(/-webkit-mask: ?url\(\.\/splash\.svg\) center ?\/ ?cover no-repeat/);
    expect(image).toMatch(/(^|[^-])mask: ?url\(\.\/splash\.svg\) center ?\/ ?cover no-repeat/);
    expect(image).toMatch(/color: ?transparent/);
  });
});

describe("splash picture", () => {
  const text = read("public/splash.svg");
  const svg = parse(text, "image/svg+xml").documentElement;

  it("is a 480 x 269 vector picture", () => {
    expect(svg.nodeName).toBe("svg");
    expect(svg.getAttribute("viewBox")).toBe("0 0 480 269");
  });

  it("needs no font, no script and nothing from outside", () => {
    expect(svg.getElementsByTagName("text")).toHaveLength(0);
    expect(svg.getElementsByTagName("script")).toHaveLength(0);
    expect(svg.getElementsByTagName("image")).toHaveLength(0);
    expect(svg.getElementsByTagName("foreignObject")).toHaveLength(0);
    expect(text).not.toMatch(/\b(xlink:)?href="(?!#)/);
    expect(text).not.toMatch(/url\((?!#)/);
  });

  it("paints the background and the foot band first", () => {
    const shapes = [...svg.children].filter((el) => el.nodeName === "rect");
    const [background, band] = shapes;
    expect(background.getAttribute("fill")?.toUpperCase()).toBe("#E0E1FD");
    expect(background.getAttribute("width")).toBe("480");
    expect(background.getAttribute("height")).toBe("269");
    expect(band.getAttribute("fill")?.toUpperCase()).toBe("#0C388F");
    expect(band.getAttribute("y")).toBe("226");
    expect(Number(band.getAttribute("y")) + Number(band.getAttribute("height"))).toBe(269);
  });

  it("uses the palette of its layers", () => {
    for (const colour of ["#727272", "#353A78", "#5397CC", "#1E1E1E", "#FFFFFF"]) {
      expect(text.toUpperCase()).toContain(`"${colour}"`);
    }
  });
});
