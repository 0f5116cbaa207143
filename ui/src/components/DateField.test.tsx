import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { LanguageProvider } from "../i18n";
import { DateField } from "./DateField";
import { datePlaceholder, formatTypedDate, parseTypedDate } from "./dateText";

const letters = { day: "D", month: "M", year: "Y" };

describe("typed dates", () => {
  it.each([
    ["en", "12/31/2024", "2024-12-31"],
    ["en", "1/2/2024", "2024-01-02"],
    ["de", "31.12.2024", "2024-12-31"],
    ["de", "2.1.2024", "2024-01-02"],
    ["fr", "31/12/2024", "2024-12-31"],
    ["ru", "29.02.2024", "2024-02-29"],
    ["nl", "31-12-2024", "2024-12-31"],
    ["de", "2024-12-31", "2024-12-31"], // ISO in any language
    ["en", "  ", ""],
    ["de", "29.02.2023", null], // no such day
    ["de", "31.12.24", null], // a year of four digits only
    ["en", "13/01/2024", null],
    ["en", "2024-1-x", null],
    ["en", "12/31", null],
  ] as const)("%s %j reads as %j", (language, text, iso) => {
    expect(parseTypedDate(text, language)).toBe(iso);
  });

  it("writes and shows the language's order", () => {
    expect(formatTypedDate("2024-03-05", "de")).toBe("05.03.2024");
    expect(formatTypedDate("2024-03-05", "en")).toBe("03/05/2024");
    expect(formatTypedDate("", "en")).toBe("");
    expect(datePlaceholder("de", letters)).toBe("DD.MM.YYYY");
    expect(datePlaceholder("en", letters)).toBe("MM/DD/YYYY");
  });
});

function Harness({ initial = "" }: { initial?: string }) {
  const [value, setValue] = useState(initial);
  return (
    <>
      <DateField value={value} onChange={setValue} testId="field" label="Start" />
      <output data-testid="value">{value}</output>
      <button type="button" onClick={() => setValue("")}>reset</button>
    </>
  );
}

describe("DateField", () => {
  beforeEach(() => localStorage.clear());
  afterEach(cleanup);

  const field = () => screen.getByTestId("field") as HTMLInputElement;
  const value = () => screen.getByTestId("value").textContent;

  it("takes typed digits, keeps a partly typed date, and marks what is no date", () => {
    localStorage.setItem("language", "de");
    render(<LanguageProvider><Harness /></LanguageProvider>);
    fireEvent.change(field(), { target: { value: "05.0" } });
    expect(field().value).toBe("05.0");
    expect(value()).toBe("");
    expect(field().getAttribute("aria-invalid")).toBe("true");
    fireEvent.change(field(), { target: { value: "05.03.2024" } });
    expect(value()).toBe("2024-03-05");
    expect(field().getAttribute("aria-invalid")).toBeNull();
    fireEvent.change(field(), { target: { value: "2024-3-7" } });
    fireEvent.blur(field());
    expect(value()).toBe("2024-03-07");
    expect(field().value).toBe("07.03.2024");
    fireEvent.click(screen.getByText("reset"));
    expect(field().value).toBe("");
  });

  it("picks a day from the calendar of the chosen month and closes on Escape", () => {
    render(<LanguageProvider><Harness initial="2024-02-10" /></LanguageProvider>);
    expect(field().value).toBe("02/10/2024");
    fireEvent.click(screen.getByRole("button", { name: "Pick a date" }));
    expect(screen.getByTestId("calendar-title").textContent).toBe("February 2024");
    expect(document.querySelectorAll("[data-date]")).toHaveLength(29);
    fireEvent.click(screen.getByRole("button", { name: "Next month" }));
    act(() => {
      fireEvent.click(document.querySelector('[data-date="2024-03-31"]')!);
    });
    expect(value()).toBe("2024-03-31");
    expect(field().value).toBe("03/31/2024");
    expect(screen.queryByRole("dialog")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Pick a date" }));
    fireEvent.keyDown(screen.getByRole("dialog"), { key: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();
  });
});
