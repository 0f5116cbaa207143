import { cleanup, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { LanguageProvider } from "../../i18n";
import type { MessageRecord } from "../../native/types";
import { MessageViewPane } from "./MessageViewPane";

const message = (extra: Partial<MessageRecord>): MessageRecord => ({
  Id: "abcdefghij",
  Subject: "Hello",
  From: "Ann <ann@example.com>",
  To: "",
  Date: "2024-03-05T10:20:30Z",
  Size: 2048,
  HasAttachments: true,
  Attachments: [{ Id: "0", FileName: "a.txt", Size: 10 }],
  Body: "",
  Preview: "text",
  ...extra,
});

const show = (m: MessageRecord) =>
  render(
    <LanguageProvider>
      <MessageViewPane message={m} folder={null} isDark={false} attachmentsOpen onToggleAttachments={() => {}} onChip={() => {}} bodyState="ready" />
    </LanguageProvider>,
  );

describe("the message view's header", () => {
  beforeEach(() => localStorage.clear());
  afterEach(cleanup);

  it("shows From, To, Cc and Date, each whole on hover", () => {
    const to = Array.from({ length: 30 }, (_, i) => `person${i}@example.com`).join(", ");
    show(message({ To: to, Cc: "Cy <cy@example.com>" }));
    expect(screen.getByTestId("header-from").textContent).toBe("Ann <ann@example.com>");
    expect(screen.getByTestId("header-to").textContent).toBe(to);
    expect(screen.getByTestId("header-to").getAttribute("title")).toBe(to);
    expect(screen.getByTestId("header-to").className).toContain("truncate");
    expect(screen.getByTestId("header-cc").textContent).toBe("Cy <cy@example.com>");
    expect(screen.getByTestId("header-date").textContent).toBe(new Date("2024-03-05T10:20:30Z").toLocaleString("en", {
      year: "numeric", month: "2-digit", day: "2-digit", hour: "2-digit", minute: "2-digit", second: "2-digit",
    }));
    expect(screen.getByText("1 Attachment")).toBeTruthy();
  });

  it("leaves out To and Cc when the message has none, and speaks the chosen language", () => {
    localStorage.setItem("language", "de");
    show(message({ From: "" }));
    expect(screen.queryByTestId("header-to")).toBeNull();
    expect(screen.queryByTestId("header-cc")).toBeNull();
    expect(screen.getByTestId("header-from").textContent).toBe("Unbekannt");
    expect(screen.getByText("Von")).toBeTruthy();
    expect(screen.getByText("2 KB")).toBeTruthy();
  });
});
