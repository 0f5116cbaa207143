import { describe, expect, it } from "vitest";
import { settle } from "../../../tests/fakeShell";
import { NOT_RUNNING, RunControl } from "./runControl";

// Native controls that answer only when the test says so, recording the order of calls.
function controls() {
  const calls: string[] = [];
  const pending: { name: string; done: () => void; fail: (e: unknown) => void }[] = [];
  const op = (name: string) => (id: string) =>
    new Promise<unknown>((done, fail) => {
      calls.push(`${name} ${id}`);
      pending.push({ name: `${name} ${id}`, done: () => done("ok"), fail });
    });
  return { calls, pending, ops: { cancel: op("cancel"), pause: op("pause"), resume: op("resume") } };
}

describe("RunControl", () => {
  it("sends a resume only after the pause it follows has been answered", async () => {
    const c = controls();
    const run = new RunControl(c.ops);
    await run.beforeStep();
    run.started("op_1");
    const paused = run.pause();
    const resumed = run.resume();
    await settle();
    expect(c.calls).toEqual(["pause op_1"]);
    c.pending[0].done();
    await paused;
    await settle();
    expect(c.calls).toEqual(["pause op_1", "resume op_1"]);
    c.pending[1].done();
    await resumed;
    expect(run.paused).toBe(false);
  });

  it.each([
    ["an operation that has just ended", NOT_RUNNING, true],
    ["a refusal", "Failed to cancel operation: taskkill unsuccessful", false],
  ])("cancel met by %s ends the run: %s", async (_what, answer, ends) => {
    const c = controls();
    const run = new RunControl(c.ops);
    await run.beforeStep();
    run.started("op_1");
    const cancelled = run.cancel();
    // No next operation starts while the cancel is unanswered.
    let next: boolean | null = null;
    run.afterStep();
    void run.beforeStep().then((go) => (next = go));
    await settle();
    expect(next).toBe(null);
    c.pending[0].fail(answer);
    if (ends) await cancelled;
    else await expect(cancelled).rejects.toBe(answer);
    await settle();
    expect(run.cancelled).toBe(ends);
    expect(next).toBe(!ends);
  });

  it("cancels and pauses an operation whose start is heard after the press", async () => {
    for (const action of ["cancel", "pause"] as const) {
      const c = controls();
      const run = new RunControl(c.ops);
      await run.beforeStep();
      await run[action]();
      expect(c.calls).toEqual([]);
      run.started("op_7");
      run.started("op_8"); // a start heard twice counts once
      await settle();
      expect(c.calls).toEqual([`${action} op_7`]);
    }
  });
});
