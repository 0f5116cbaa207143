import { cleanup, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { LanguageProvider } from "../../../i18n";
import { SummaryBox } from "./ExportToEmailPanel";
import type { SendSummary } from "./useEmailExport";

const reply = (extra: Record<string, unknown>) => ({ SentCount: 25, TotalCount: 25, ...extra });
const row = (result: Record<string, unknown>) => ({ fileName: "a.mbox", success: true as const, sentCount: 21, totalCount: 25, result });

describe("the results box of a send", () => {
  afterEach(cleanup);

  it.each<[string, SendSummary, string]>([
    ["a clean run of files", { SentCount: 25, TotalCount: 25, ProcessedFiles: [row(reply({ Success: true, Errors: [] }))], Errors: [] }, "Messages Sent Successfully"],
    ["a clean resumed reply", reply({ Success: true, Errors: [] }), "Messages Sent Successfully"],
    ["refused messages in a run of files", { SentCount: 21, TotalCount: 25, ProcessedFiles: [row(reply({ Success: false, Errors: ["Message 3: NO"] }))], Errors: ["a.mbox: Message 3: NO"] }, "Send Failed - Partial Results"],
    ["a file reply that says Success false alone", { SentCount: 0, TotalCount: 300, ProcessedFiles: [row(reply({ Success: false }))], Errors: [] }, "Send Failed - Partial Results"],
    ["a resumed reply with refused messages", reply({ Success: false, SentCount: 0, TotalCount: 300, Errors: ["Message 1: NO"] }), "Send Failed - Partial Results"],
    ["a resumed reply with lower-case errors", reply({ errors: ["Message 1: NO"] }), "Send Failed - Partial Results"],
    ["a failed file", { SentCount: 0, TotalCount: 0, Failed: true, ProcessedFiles: [{ fileName: "a.mbox", success: false, error: "x" }], Errors: ["a.mbox: x"] }, "Send Failed - Partial Results"],
    ["a stopped run, even with errors", { Cancelled: true, SentCount: 3, TotalCount: 9, Errors: ["a.mbox: NO"] }, "Send Cancelled - Partial Results"],
  ])("%s", (_name, summary, heading) => {
    render(
      <LanguageProvider>
        <SummaryBox summary={summary} />
      </LanguageProvider>,
    );
    expect(screen.getByTestId("send-summary-heading").textContent).toBe(heading);
    expect(screen.getByTestId("send-summary").className.includes("bg-green-50")).toBe(heading === "Messages Sent Successfully");
  });
});
