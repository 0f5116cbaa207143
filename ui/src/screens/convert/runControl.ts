// Control of a run of engine operations started one after another (one conversion or one
// send per file). Cancel and Pause act on whichever operation is running or about to
// start: an operation whose id is heard only after the press is cancelled or paused as
// soon as it is known, and between two operations the run itself waits while paused.

export interface OperationControls {
  cancel: (id: string) => Promise<unknown>;
  pause: (id: string) => Promise<unknown>;
  resume: (id: string) => Promise<unknown>;
}

// The native side's answer for an id whose operation has already ended.
export const NOT_RUNNING = "No active operation found for the given ID";

const textOf = (error: unknown) =>
  error instanceof Error ? error.message : typeof error === "string" ? error : String(error ?? "");

export class RunControl {
  private isCancelled = false;
  private isPaused = false;
  // The operation under way: its id once its start was heard.
  private step: { id: string | null } | null = null;
  // Ids this run paused, so Resume lifts each pause it set, also of an operation since ended.
  private held = new Set<string>();
  private waiting: (() => void)[] = [];
  private cancelling: Promise<void> | null = null;
  // Pause and resume commands go one after another: the native side may run two at
  // once in either order, and a resume overtaken by its pause would leave the run held.
  private chain: Promise<unknown> = Promise.resolve();

  constructor(
    private readonly ops: OperationControls,
    private readonly onLateFailure: (what: string, error: unknown) => void = () => {},
  ) {}

  get cancelled() {
    return this.isCancelled;
  }

  // The hold the controls show: true from Pause until Resume, whichever operation is current.
  get paused() {
    return this.isPaused;
  }

  // Called before each operation: waits while paused; false once the run is cancelled.
  async beforeStep(): Promise<boolean> {
    for (;;) {
      if (this.cancelling) await this.cancelling;
      if (this.isCancelled) return false;
      if (!this.isPaused) break;
      await new Promise<void>((wake) => this.waiting.push(wake));
    }
    this.step = { id: null };
    return true;
  }

  afterStep() {
    this.step = null;
  }

  // The start event of the operation under way.
  started(id: string) {
    const step = this.step;
    if (!step || step.id !== null) return;
    step.id = id;
    if (this.isCancelled) {
      this.ops.cancel(id).catch((error) => this.onLateFailure("cancel", error));
    } else if (this.isPaused) {
      this.held.add(id);
      this.inOrder(() => this.ops.pause(id)).catch((error) => this.onLateFailure("pause", error));
    }
  }

  // Ends the run. Fails, leaving the run going, only when the native side refuses to end
  // an operation that is still running.
  async cancel(): Promise<void> {
    if (this.isCancelled) return;
    this.isCancelled = true;
    const id = this.step?.id ?? null;
    if (id === null) {
      this.wake();
      return;
    }
    let done!: () => void;
    this.cancelling = new Promise<void>((r) => (done = r));
    try {
      await this.ops.cancel(id);
    } catch (error) {
      if (!textOf(error).includes(NOT_RUNNING)) {
        this.isCancelled = false;
        throw error;
      }
    } finally {
      this.cancelling = null;
      done();
      this.wake();
    }
  }

  async pause(): Promise<void> {
    if (this.isPaused || this.isCancelled) return;
    this.isPaused = true;
    const id = this.step?.id ?? null;
    if (id === null) return;
    this.held.add(id);
    try {
      await this.inOrder(() => this.ops.pause(id));
    } catch (error) {
      // An operation that has just ended is held by the wait before the next one.
      if (textOf(error).includes(NOT_RUNNING)) return;
      this.held.delete(id);
      this.isPaused = false;
      throw error;
    }
  }

  async resume(): Promise<void> {
    if (!this.isPaused) return;
    // A failure leaves the run paused, with the ids not yet resumed still held.
    for (const id of [...this.held]) {
      await this.inOrder(() => this.ops.resume(id));
      this.held.delete(id);
    }
    this.isPaused = false;
    this.wake();
  }

  private inOrder<T>(command: () => Promise<T>): Promise<T> {
    const turn = this.chain.then(command);
    this.chain = turn.catch(() => undefined);
    return turn;
  }

  private wake() {
    const waiting = this.waiting;
    this.waiting = [];
    for (const wake of waiting) wake();
  }
}
