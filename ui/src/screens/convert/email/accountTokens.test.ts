import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fakeShell, type FakeShell } from "../../../../tests/fakeShell";
import { tokensForSend } from "./accountTokens";

let shell: FakeShell;
beforeEach(() => {
  shell = fakeShell();
  shell.install();
  localStorage.clear();
  for (const level of ["log", "error", "warn"] as const) vi.spyOn(console, level).mockImplementation(() => {});
});
afterEach(() => {
  shell.remove();
  vi.restoreAllMocks();
});

describe("the tokens one file's send takes", () => {
  it("with OAuth and no token anywhere fails before anything is asked of the program", async () => {
    await expect(tokensForSend("gmail", true, "", "", "")).rejects.toThrow(
      "OAuth token is missing for gmail. Cannot send messages without authentication.",
    );
    expect(shell.log).toEqual([]);
  });

  it.each([
    ["a blank token, refresh token and user from the saved record", true, "  ", { token: "at", refresh: "rt", username: "u@x" }],
    ["the form's own token, the record left unread", true, "tok", { token: "tok", refresh: "", username: "" }],
    ["nothing from the record without OAuth", false, "", { token: "", refresh: "", username: "" }],
  ])("takes %s", async (_what, useOauth, token, expected) => {
    localStorage.setItem("auth:gmail", JSON.stringify({ provider: "gmail", accessToken: "at", refresh_token: "rt", email: "u@x" }));
    expect(await tokensForSend("gmail", useOauth, token, "", "")).toEqual(expected);
  });
});
