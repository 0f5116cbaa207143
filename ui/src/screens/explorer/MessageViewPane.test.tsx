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

describe("the message view's title and facts", () => {
  beforeEach(() => localStorage.clear());
  afterEach(cleanup);

  it("shows sender, date, the id's first 8 characters and the attachment count, never To", () => {
    show(message({ To: "bob@example.org" }));
    expect(screen.getByTestId("message-title").textContent).toBe("Hello");
    expect(screen.getByTestId("fact-from").textContent).toBe("Ann <ann@example.com>");
    expect(screen.getByTestId("fact-date").textContent).toBe(new Date("2024-03-05T10:20:30Z").toLocaleString());
    expect(screen.getByText("abcdefgh...")).toBeTruthy();
    expect(screen.getByTestId("fact-attachments").textContent).toBe("1 Attachments");
    expect(screen.queryByText(/bob@example\.org/)).toBeNull();
  });

  it.each([
    // [fields, from, date, attachment fact, grid: has attachments, count]
    [{ From: "", Date: "" }, "Unknown", "Unknown", "1 Attachments", "Yes", "1"],
    [{ Date: "not a date" }, "Ann <ann@example.com>", "not a date", "1 Attachments", "Yes", "1"],
    [{ HasAttachments: true, Attachments: undefined }, "Ann <ann@example.com>", null, "0 Attachments", "Yes", "0"],
    [{ HasAttachments: false, Attachments: [{ Id: "0", FileName: "a", Size: 1 }, { Id: "1", FileName: "b", Size: 0 }] }, "Ann <ann@example.com>", null, null, "No", "2"],
  ] as const)("%j", (fields, from, date, fact, has, count) => {
    show(message(fields as Partial<MessageRecord>));
    expect(screen.getByTestId("fact-from").textContent).toBe(from);
    if (date !== null) expect(screen.getByTestId("fact-date").textContent).toBe(date);
    expect(screen.queryByTestId("fact-attachments")?.textContent ?? null).toBe(fact);
    expect(screen.getByText(has)).toBeTruthy();
    expect(screen.getByText("Has Attachments").nextElementSibling?.textContent).toBe(has);
    expect(screen.getAllByText("Attachments")[0].nextElementSibling?.textContent).toBe(count);
  });

  it("shows a short id with the dots, and the grid's folder as \"Unknown\" in every language", () => {
    localStorage.setItem("language", "de");
    show(message({ Id: "abc" }));
    expect(screen.getByText("abc...")).toBeTruthy();
    expect(screen.getByText("Ordner").nextElementSibling?.textContent).toBe("Unknown");
    expect(screen.getByTestId("fact-attachments").textContent).toBe("1 Anhänge");
  });
});
