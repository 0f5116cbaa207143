import { describe, expect, it } from "vitest";
import { lookupTranslation } from "../i18n/translations";
import { runningText } from "./running";

describe("what closing would stop", () => {
  it.each([
    ["en", ["send"], "Still running: a send to a mail service. Closing stops it."],
    ["de", ["send", "conversion"], "Noch in Arbeit: eine Umwandlung und ein Versand an einen E-Mail-Dienst. Beim Schließen werden sie beendet. Eine Umwandlung kann beim nächsten Start fortgesetzt werden."],
    ["ru", ["merge", "extraction", "validation"], "Ещё выполняется: загрузка папки, объединение и проверка учётной записи. Закрытие остановит их."],
  ] as const)("%s %j", (code, kinds, text) => {
    expect(runningText([...kinds], (key) => lookupTranslation(code, key))).toBe(text);
  });

  it("says nothing when nothing runs", () => expect(runningText([])).toBeNull());
});
