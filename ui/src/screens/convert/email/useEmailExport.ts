// The e-mail tab: its account (service, form, sign-in, tokens) and its send run, as one
// object for the panel.
import { useRef } from "react";
import { lookupTranslation } from "../../../i18n";
import type { ImportedFile } from "../../../state/types";
import { useEmailAccount } from "./useEmailAccount";
import { useSendRun } from "./useSendRun";

export { LAST_SEND_TARGET_KEY, type SendTarget } from "../../../native/sendResume";
export type { SendProgress } from "./sendRun";
export type { ProcessedFileRow, SendSummary } from "./useSendRun";

interface Options {
  pstFiles: ImportedFile[];
  showEmailTab: () => void;
  // The page's string lookup; English when not given.
  t?: (key: string) => string;
  // The date fields of the tab: a send takes only the messages of these UTC days.
  dateRange?: { start: string | null; end: string | null };
}

const NO_DATES = { start: null, end: null };

const english = (key: string) => lookupTranslation("en", key);

export function useEmailExport({ pstFiles, showEmailTab, t = english, dateRange = NO_DATES }: Options) {
  // The account asks the send, created after it, whether a send is shown and to forget
  // its outcome.
  const sendRef = useRef<ReturnType<typeof useSendRun> | null>(null);
  const account = useEmailAccount({
    showEmailTab,
    isSending: () => sendRef.current?.sending() ?? false,
    clearSendOutcome: () => sendRef.current?.clearSendOutcome(),
  });
  const send = useSendRun({ account, pstFiles, t, dateRange });
  sendRef.current = send;

  const { current: _current, tokensFor: _tokensFor, renewTokens: _renewTokens, ...panelAccount } = account;
  const { sending: _sending, ...panelSend } = send;
  return { ...panelAccount, ...panelSend };
}

export type EmailExport = ReturnType<typeof useEmailExport>;
