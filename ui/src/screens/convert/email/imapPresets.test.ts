import { describe, expect, it } from "vitest";
import { filterPresets, IMAP_SERVER_PRESETS, presetUsesSsl } from "./imapPresets";

describe("IMAP server presets", () => {
  it("filters by provider or host in any case, keeping the table order", () => {
    expect(IMAP_SERVER_PRESETS).toHaveLength(28);
    expect(filterPresets("")).toEqual(IMAP_SERVER_PRESETS);
    const rows = (s: string) => filterPresets(s).map((p) => IMAP_SERVER_PRESETS.indexOf(p) + 1);
    expect(rows("BRIDGE")).toEqual([8, 13]);
    expect(rows("zoho")).toEqual([7, 22]);
    expect(rows("secureserver")).toEqual([19]);
    expect(rows("no such server")).toEqual([]);
  });

  it("counts STARTTLS as encrypted", () => {
    expect(presetUsesSsl(IMAP_SERVER_PRESETS[7])).toBe(true);
    expect(IMAP_SERVER_PRESETS[7].port).toBe("1143");
    expect(presetUsesSsl({ ...IMAP_SERVER_PRESETS[0], encryption: "None" as never })).toBe(false);
  });
});
