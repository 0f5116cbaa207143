// The way to the e-mail tab as a user takes it: a mailbox added on the Import step through
// the file dialog, Next through Explorer and Convert, then "Export to Email Client"; and
// the IMAP form there.
import assert from 'node:assert/strict';

import { until } from './app.mjs';
import { choose } from './dialogs.mjs';
import { clickTestId, pressButton, textOf, typeInto } from './ui.mjs';

const page = (app, body) => app.session.execute(body, []);

// Adds `mailbox` on the Import step through "Import Files" and waits until it is ready.
export async function importMailbox(app, mailbox) {
  await until('the Import step', () => page(app, 'return !!document.querySelector("[data-testid=import-screen]")'), { timeout: 15000 });
  assert.equal(await pressButton(app, 'Import Files'), true);
  await choose('Open File', mailbox);
  await until('the mailbox to be ready', () => page(app,
    `return [...document.querySelectorAll('[data-testid=imported-files] tbody tr')].some((r) => r.dataset.status === 'ready');`), { timeout: 30000 });
}

// From the Import step with a ready mailbox to the e-mail tab of the Convert step.
export async function toEmailTab(app) {
  await until('the Explorer step', async () => (await pressButton(app, 'Next')) && page(app, 'return !document.querySelector("[data-testid=import-screen]")'));
  await until('the Convert step', async () => {
    await pressButton(app, 'Next');
    return page(app, 'return !!document.querySelector("[data-testid=convert-screen]")');
  }, { timeout: 20000 });
  await until('the e-mail tab', async () => (await pressButton(app, 'Export to Email Client')) && page(app, 'return !!document.querySelector("[data-testid=email-panel]")'));
}

export async function openEmailTab(app, mailbox) {
  await importMailbox(app, mailbox);
  await toEmailTab(app);
}

// Chooses "IMAP Server" and waits for its form; `timeout` bounds the click.
export async function openImapForm(app, { timeout } = {}) {
  await clickTestId(app, 'service-imap', { timeout });
  await until('the IMAP form', () => textOf(app, 'form-imap'));
}

// Fills the IMAP form with an account; `typing` as typeInto takes it.
export async function fillImapForm(app, { username, password, server = 'localhost', port }, typing = {}) {
  await typeInto(app, 'imap-username', username, typing);
  await typeInto(app, 'imap-password', password, typing);
  await typeInto(app, 'imap-server', server, typing);
  await typeInto(app, 'imap-port', String(port), typing);
}

// Presses Pause until the send holds: Pause does nothing until the run's first event names it.
export const holdSend = (app) => until('the pause to hold', async () => {
  await page(app, `document.querySelector('[data-testid="send-pause"]')?.click();`);
  return textOf(app, 'send-resume');
}, { timeout: 20000, every: 20 });
