import { beforeEach, describe, expect, it } from "vitest";
import { LAST_SEND_TARGET_KEY, readResumePoint, readSendTarget, recordSendStart, type SendTarget } from "./sendResume";

const target: SendTarget = { service: "imap", username: "u", server: "127.0.0.1", port: "993", destination: "INBOX" };

beforeEach(() => localStorage.clear());

describe("the last send's resume points", () => {
  it("stores the log, file, id and target of a started send together", () => {
    recordSendStart({ sendId: "send_1", filePath: "/m/a.mbox", logFilePath: "/run/log.json" }, target);
    expect(localStorage.getItem("lastSendLogPath")).toBe("/run/log.json");
    expect(localStorage.getItem("lastSendId")).toBe("send_1");
    expect(localStorage.getItem("lastSendPstPath")).toBe("/m/a.mbox");
    expect(readSendTarget()).toEqual(target);
    expect(readResumePoint(null)).toEqual({ logPath: "/run/log.json", filePath: "/m/a.mbox" });
    // The log this page heard of comes before the stored one.
    expect(readResumePoint("/heard.json")).toEqual({ logPath: "/heard.json", filePath: "/m/a.mbox" });
  });

  it("keeps the last points when a start names no log, and drops a target the new send lacks", () => {
    recordSendStart({ sendId: "send_1", filePath: "/m/a.mbox", logFilePath: "/run/log.json" }, target);
    recordSendStart({ sendId: "send_2" }, undefined);
    expect(localStorage.getItem("lastSendId")).toBe("send_1");
    expect(readSendTarget()).toEqual(target);
    recordSendStart({ sendId: "send_3", logFilePath: "/run/3.json" }, undefined);
    expect(localStorage.getItem(LAST_SEND_TARGET_KEY)).toBeNull();
    expect(readResumePoint(null)).toEqual({ logPath: "/run/3.json", filePath: "/m/a.mbox" });
  });

  it.each(["not json", "null", '"text"'])("reads no target from a stored %s", (text) => {
    localStorage.setItem(LAST_SEND_TARGET_KEY, text);
    expect(readSendTarget()).toBeNull();
  });
});
