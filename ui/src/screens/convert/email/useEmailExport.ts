// State and actions of the e-mail tab: the chosen service and its account form, the
// credential check and browser sign-in, saved credentials, and the send with its controls.
import { useCallback, useEffect, useRef, useState } from "react";
import {
  getOAuthConfig,
  loadProviderSettings,
  refreshOAuth2Token,
  signInWithOAuth,
  SignInNotConfiguredError,
  validateSavedToken,
  expiryFrom,
  type OAuthSignInResult,
} from "../../../auth/oauth";
import {
  cancelSend,
  CANCELLED_BY_USER,
  LAST_SEND_TARGET_KEY,
  pauseSend,
  resumeSend,
  sendPstMessages,
  validateCredentials,
} from "../../../native/commands";
import { fillPlaceholders as fill, lookupTranslation } from "../../../i18n";
import {
  clearSavedAuth,
  loadGmailAppPassword,
  loadImapAuth,
  loadSavedAuth,
  saveGmailAppPassword,
  saveImapAuth,
  storeSavedAuth,
  type SavedAuth,
} from "../../../native/savedAuth";
import { failureText, listen, type UnlistenFn } from "../../../native/shell";
import type { SendProgressPayload, SendReply, SendStartedPayload, ValidateReply } from "../../../native/types";
import type { ImportedFile } from "../../../state/types";
import {
  DEFAULT_SEND_FILTERS,
  destinationOf,
  EMPTY_FORM,
  ENTERPRISE_TOKEN,
  type CredentialForm,
  type DestinationChoice,
  type SendFilters,
  type ServiceId,
} from "./services";
import { RunControl } from "../runControl";

export interface SendProgress {
  current: number;
  total: number;
  message: string;
}

export type ProcessedFileRow =
  | { fileName: string; success: true; sentCount: number; totalCount: number; result: SendReply }
  | { fileName: string; success: false; error: string };

export interface SendSummary {
  Cancelled?: boolean;
  Failed?: boolean;
  SentCount?: number;
  TotalCount?: number;
  AlreadyInFolderCount?: number; // left out because the target folder held them
  sentCount?: number;
  totalCount?: number;
  ProcessedFiles?: ProcessedFileRow[];
  Errors?: string[];
  [key: string]: unknown;
}

export { LAST_SEND_TARGET_KEY };
export interface SendTarget {
  service: string;
  username: string;
  server: string;
  port: string;
  destination: string;
}

// What a refused and a failed credential check of each service say.
const AUTH_TEXTS: Record<ServiceId, [string, string]> = {
  office365: ["Invalid Office 365 credentials", "Office 365 authentication failed: "],
  imap: ["Invalid IMAP credentials", "IMAP authentication failed: "],
  gmail: ["Invalid Gmail credentials", "Gmail authentication failed: "],
  thunderbird: ["Thunderbird profile not found", "Thunderbird detection failed: "],
};

const IDLE_PROGRESS: SendProgress = { current: 0, total: 0, message: "" };
const nonEmpty = (v: unknown): v is string => typeof v === "string" && v !== "";
const blank = (v: unknown) => typeof v !== "string" || v.trim() === "";
const textOf = (record: Record<string, unknown>, a: string, b: string): string | undefined =>
  nonEmpty(record[a]) ? (record[a] as string) : nonEmpty(record[b]) ? (record[b] as string) : undefined;
const countOf = (reply: Record<string, unknown>, a: string, b: string): number =>
  typeof reply[a] === "number" ? (reply[a] as number) : typeof reply[b] === "number" ? (reply[b] as number) : 0;

export function profileName(path: string | undefined): string {
  if (!path) return "Default Profile";
  const cut = Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
  return cut < 0 ? path : path.slice(cut + 1);
}

export function readSendTarget(): SendTarget | null {
  try {
    const text = localStorage.getItem(LAST_SEND_TARGET_KEY);
    const value = text ? JSON.parse(text) : null;
    return value && typeof value === "object" ? (value as SendTarget) : null;
  } catch {
    return null;
  }
}

export const sameTarget = (a: SendTarget, b: SendTarget) =>
  a.service === b.service && a.username === b.username && a.server === b.server && a.port === b.port && a.destination === b.destination;

export function describeTarget(t: SendTarget): string {
  const account = t.username ? ` as ${t.username}` : "";
  const server = t.server ? ` on ${t.server}${t.port ? `:${t.port}` : ""}` : "";
  return `${t.service}${account}${server}, folder "${t.destination || "INBOX"}"`;
}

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


// Said once per page load: later saves fail the same way.
let credentialsNoticeGiven = false;

export function useEmailExport({ pstFiles, showEmailTab, t = english, dateRange = NO_DATES }: Options) {
  const [selectedService, setSelectedServiceState] = useState<ServiceId>("gmail");
  const [form, setFormState] = useState<CredentialForm>(EMPTY_FORM);
  const [authenticatedServices, setAuthenticated] = useState<Record<string, boolean>>({ gmail: false, office365: false, imap: false });
  const [isAuthenticating, setAuthenticatingState] = useState(false);
  const [authError, setAuthErrorState] = useState<string | null>(null);
  // A sign-in this copy cannot make (no provider settings): nothing was tried, so it is
  // told apart from an authentication error. Any later outcome replaces it.
  const [signInNotice, setSignInNotice] = useState<string | null>(null);
  const setAuthError = useCallback((value: string | null) => {
    setSignInNotice(null);
    setAuthErrorState(value);
  }, []);
  const [credentialsNotice, setCredentialsNotice] = useState<string | null>(null);
  const [showSecrets, setShowSecrets] = useState(false);
  const [destinationChoice, setDestinationChoice] = useState<DestinationChoice>("Inbox");
  const [customFolderName, setCustomFolderName] = useState("");
  const [sendFilters, setSendFilters] = useState<SendFilters>(DEFAULT_SEND_FILTERS);

  const [isSending, setSendingState] = useState(false);
  const [sendProgress, setSendProgressState] = useState<SendProgress>(IDLE_PROGRESS);
  const [sendSummary, setSendSummary] = useState<SendSummary | null>(null);
  const [sendError, setSendError] = useState<string | null>(null);
  const [currentSendId, setCurrentSendIdState] = useState<string | null>(null);
  const [isSendPaused, setSendPaused] = useState(false);
  const [currentSendLogPath, setCurrentSendLogPath] = useState<string | null>(null);
  // A send call still under way, also after Stop hid it: no second send starts beside it.
  const [sendRunActive, setSendRunActiveState] = useState(false);

  // Mirrors for the asynchronous flows, which must see the latest values.
  const formRef = useRef(form);
  const serviceRef = useRef(selectedService);
  const sendingRef = useRef(false);
  const progressRef = useRef(sendProgress);
  const sendIdRef = useRef<string | null>(null);
  const logPathRef = useRef<string | null>(null);
  const attemptRef = useRef<AbortController | null>(null);
  const runActiveRef = useRef(false);
  const stopRequestedRef = useRef(false);
  // The send run under way: Stop, Pause and Resume act on whichever of its files is current.
  const controlRef = useRef<RunControl | null>(null);
  const newControl = () => {
    const control = new RunControl({ cancel: cancelSend, pause: pauseSend, resume: resumeSend }, (what, error) =>
      console.warn(`The ${what} of a send just started failed:`, failureText(error)),
    );
    controlRef.current = control;
    return control;
  };
  const stopProgressRef = useRef<SendProgress | null>(null);
  const settingsRef = useRef({ destinationChoice, customFolderName, sendFilters, authenticatedServices, pstFiles, dateRange });
  settingsRef.current = { destinationChoice, customFolderName, sendFilters, authenticatedServices, pstFiles, dateRange };
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    void loadProviderSettings();
    return () => {
      mounted.current = false;
    };
  }, []);

  const setForm = useCallback((next: CredentialForm | ((f: CredentialForm) => CredentialForm)) => {
    formRef.current = typeof next === "function" ? next(formRef.current) : next;
    setFormState(formRef.current);
  }, []);
  const updateForm = useCallback((patch: Partial<CredentialForm>) => setForm((f) => ({ ...f, ...patch })), [setForm]);
  const setSelectedService = (id: ServiceId) => {
    serviceRef.current = id;
    setSelectedServiceState(id);
  };
  const setSending = (v: boolean) => {
    sendingRef.current = v;
    setSendingState(v);
  };
  const setSendProgress = (p: SendProgress) => {
    progressRef.current = p;
    setSendProgressState(p);
  };
  const setCurrentSendId = (id: string | null) => {
    sendIdRef.current = id;
    setCurrentSendIdState(id);
  };
  const setRunActive = (v: boolean) => {
    runActiveRef.current = v;
    setSendRunActiveState(v);
  };
  const mark = (service: string, value: boolean) => setAuthenticated((m) => ({ ...m, [service]: value }));

  // ---- restoring saved credentials ----

  const restoreSavedAuth = useCallback(
    async (service: ServiceId) => {
      try {
        if (service === "thunderbird") return;
        if (service === "imap") {
          const saved = await loadImapAuth();
          if (saved) {
            setForm({ ...EMPTY_FORM, username: saved.username, password: saved.password, server: saved.server, port: saved.port, useSSL: saved.useSSL ?? true });
            mark("imap", true);
            setAuthError(null);
          } else {
            mark("imap", false);
            updateForm({ useOAuth: false, oauthToken: "", refreshToken: "" });
          }
          return;
        }
        if (service === "gmail") {
          const app = await loadGmailAppPassword();
          if (app) {
            setForm({ ...EMPTY_FORM, username: app.username, password: app.password, useSSL: true });
            mark("gmail", true);
            setAuthError(null);
            return;
          }
        }
        const notUsable = () => {
          mark(service, false);
          updateForm({ useOAuth: false, oauthToken: "", refreshToken: "" });
        };
        if (!(await loadSavedAuth(service))) return notUsable();
        if (!(await validateSavedToken(service))) return notUsable();
        const record = ((await loadSavedAuth(service)) ?? {}) as SavedAuth;
        const access = textOf(record, "access_token", "accessToken") ?? "";
        const patch: Partial<CredentialForm> = {
          useOAuth: true,
          oauthToken: access,
          refreshToken: textOf(record, "refresh_token", "refreshToken") ?? "",
        };
        if (nonEmpty(record.email)) patch.username = record.email;
        if (service === "office365" && access === ENTERPRISE_TOKEN) {
          patch.tenantId = nonEmpty(record.tenant_id) ? record.tenant_id : "";
          patch.clientId = nonEmpty(record.client_id) ? record.client_id : "";
          patch.clientSecret = nonEmpty(record.client_secret) ? record.client_secret : "";
        }
        updateForm(patch);
        mark(service, true);
        setAuthError(null);
      } catch (error) {
        console.warn("Failed to rehydrate auth for provider", service, failureText(error));
      }
    },
    [setForm, updateForm],
  );

  useEffect(() => {
    void restoreSavedAuth("gmail");
  }, [restoreSavedAuth]);

  const selectService = (id: ServiceId) => {
    if (sendingRef.current) return;
    // The service already chosen keeps its form: choosing it again would only wipe it.
    if (id === serviceRef.current) return;
    setSelectedService(id);
    setSendSummary(null);
    setSendError(null);
    setAuthError(null);
    setForm(EMPTY_FORM);
    void restoreSavedAuth(id);
  };

  const signOut = () => {
    const service = serviceRef.current;
    try {
      clearSavedAuth(service);
      localStorage.removeItem(`${service}_auth`);
      console.log(`Signed out and cleared auth for ${service}`);
    } catch (error) {
      console.warn("Failed to clear saved auth for provider", service, failureText(error));
    }
    mark(service, false);
    setAuthenticatingState(false);
    setForm(EMPTY_FORM);
    setAuthError(null);
    setSendSummary(null);
    setSendError(null);
  };

  // ---- credential check and sign-in ----

  const newAttempt = () => {
    attemptRef.current?.abort();
    const attempt = new AbortController();
    attemptRef.current = attempt;
    return attempt;
  };
  // Only the latest attempt may change the panel: an earlier one was superseded.
  const isLatest = (attempt: AbortController) => attemptRef.current === attempt;
  const isLive = (attempt: AbortController) => isLatest(attempt) && !attempt.signal.aborted;

  const applyOAuthSignIn = async (result: OAuthSignInResult) => {
    const email = result.email || formRef.current.username || "";
    const access = result.access_token;
    const refresh = result.refresh_token || "";
    const provider = result.provider || serviceRef.current;
    console.log("✓ Authentication successful:", {
      provider,
      email,
      hasAccessToken: Boolean(access),
      accessTokenLength: access ? access.length : 0,
      hasRefreshToken: Boolean(refresh),
    });
    if (!access) {
      console.warn("⚠ Skipping token save - missing required data:", { provider, hasAccessToken: false });
      return { email, access, refresh, provider };
    }
    const config = getOAuthConfig(provider === "gmail" ? "gmail" : "office365");
    const record: SavedAuth = {
      access_token: access,
      refresh_token: refresh,
      email,
      provider,
      timestamp: Date.now(),
      client_id: config?.clientId ?? "",
      client_secret: config?.clientSecret ?? "",
      token_endpoint: config?.tokenEndpoint ?? "",
    };
    const expiry = expiryFrom(result.expires_in);
    if (expiry !== undefined) record.expiry = expiry;
    try {
      await storeSavedAuth(provider, record);
      console.log(`✓ Tokens saved to localStorage with key: auth:${provider}`);
      const back = (await loadSavedAuth(provider)) as SavedAuth | null;
      if (back) {
        console.log("✓ Token save verified:", { hasAccessToken: nonEmpty(back.access_token), hasRefreshToken: nonEmpty(back.refresh_token), email: back.email });
      } else {
        console.error("✗ Token save verification failed - data not in localStorage");
      }
    } catch (error) {
      console.error("✗ Failed to save auth to localStorage:", failureText(error));
    }
    return { email, access, refresh, provider };
  };

  const signIn = async (provider: "gmail" | "office365") => {
    setAuthenticatingState(true);
    setAuthError(null);
    const attempt = newAttempt();
    setSelectedService(provider);
    const formAtStart = formRef.current;
    let result: OAuthSignInResult;
    try {
      result = await signInWithOAuth(provider, null, attempt.signal);
      const carried = (result as unknown as { error?: unknown }).error;
      if (carried) throw new Error(failureText(carried));
    } catch (error) {
      if (!mounted.current || !isLatest(attempt)) return;
      if (error instanceof SignInNotConfiguredError) {
        setAuthError(null);
        setSignInNotice(
          `Sign-in with ${error.providerName} is not set up in this copy of the program. Its provider settings go in ${error.settingsFile}, as the README describes; the program reads them at start.`,
        );
      } else {
        setAuthError(`OAuth sign-in failed: ${failureText(error)}`);
      }
      setAuthenticatingState(false);
      return;
    }
    // A sign-in that was cancelled or replaced by a newer attempt is not applied.
    const wait = (ms: number) => new Promise((r) => setTimeout(r, ms));
    await wait(500);
    if (!mounted.current || !isLive(attempt)) return;
    const applied = await applyOAuthSignIn(result);
    if (!mounted.current || !isLive(attempt)) return;
    mark(applied.provider, true);
    showEmailTab();
    await wait(500);
    if (!mounted.current || !isLive(attempt)) return;
    setForm({ ...formAtStart, username: applied.email, oauthToken: applied.access, refreshToken: applied.refresh, useOAuth: true });
    mark(applied.provider, true);
    setAuthenticatingState(false);
    setAuthError(null);
    setSelectedService(applied.provider as ServiceId);
    showEmailTab();
  };

  const authenticate = async () => {
    const service = serviceRef.current;
    const f = formRef.current;
    setAuthenticatingState(true);
    setAuthError(null);
    const attempt = newAttempt();
    const stop = (text: string) => {
      setAuthError(text);
      setAuthenticatingState(false);
    };
    const checks: [boolean, string][] =
      service === "office365"
        ? [
            [f.tenantId === "", "Please enter the Tenant ID"],
            [f.clientId === "", "Please enter the Client ID"],
            [f.clientSecret === "", "Please enter the Client Secret"],
            [f.username === "", "Please enter the User Email"],
          ]
        : service === "imap"
          ? [
              [f.username === "", "Please enter your email address"],
              [f.password === "" && f.oauthToken === "", "Please enter either a password or OAuth token"],
              [f.server === "", "Please enter the IMAP server address"],
              [f.port === "", "Please enter the server port"],
            ]
          : service === "gmail"
            ? [
                [f.username === "", "Please enter your Gmail address"],
                [f.password === "" && f.oauthToken === "", "Please enter either your App Password or OAuth token"],
              ]
            : [];
    const failed = checks.find(([bad]) => bad);
    if (failed) return stop(failed[1]);
    if (service === "gmail" && f.useOAuth) return signIn("gmail");

    const args: Parameters<typeof validateCredentials> =
      service === "office365"
        ? ["office365", f.username, "", "", "", f.tenantId, f.clientId, f.clientSecret, "", true, false, "", "", attempt.signal]
        : service === "imap"
          ? ["imap", f.username, f.password, f.server, "INBOX", "", "", "", f.port, f.useSSL, f.useOAuth, f.oauthToken, f.refreshToken, attempt.signal]
          : service === "gmail"
            ? ["gmail", f.username, f.password, "", "INBOX", "", "", "", "", true, false, "", "", attempt.signal]
            : ["thunderbird", "", "", "", "", "", "", "", "", false, false, "", "", attempt.signal];
    const texts = AUTH_TEXTS[service];
    let reply: ValidateReply;
    try {
      reply = await validateCredentials(...args);
    } catch (error) {
      if (!mounted.current || !isLatest(attempt)) return;
      let message = failureText(error);
      if (!message && (service === "imap" || service === "gmail")) message = "Invalid credentials";
      return stop(texts[1] + message);
    }
    if (!mounted.current || !isLatest(attempt)) return;
    if (!(reply?.Success === true || reply?.success === true)) {
      const text = reply?.Error ?? reply?.error;
      return stop(nonEmpty(text) ? text : texts[0]);
    }
    if (service === "office365") {
      saveInBackground(() =>
        storeSavedAuth("office365", {
          access_token: ENTERPRISE_TOKEN,
          email: f.username,
          provider: "office365",
          timestamp: Date.now(),
          client_id: f.clientId,
          client_secret: f.clientSecret,
          tenant_id: f.tenantId,
        }).then(
          () => true,
          (error) => {
            console.error("Failed to save client credentials auth state:", failureText(error));
            return false;
          },
        ),
      );
      mark("office365", true);
      updateForm({ useOAuth: true, oauthToken: ENTERPRISE_TOKEN });
      setAuthError(null);
      setSelectedService("office365");
      showEmailTab();
    } else if (service === "imap") {
      saveInBackground(() => saveImapAuth({ username: f.username, password: f.password, server: f.server, port: f.port, useSSL: f.useSSL }));
      mark("imap", true);
    } else if (service === "gmail") {
      saveInBackground(() => saveGmailAppPassword({ username: f.username, password: f.password }));
      mark("gmail", true);
    } else {
      const path = nonEmpty(reply.ProfilePath) ? reply.ProfilePath : nonEmpty(reply.profilePath) ? reply.profilePath : undefined;
      updateForm({ ...(path ? { server: path } : {}), username: `Profile: ${profileName(path)}` });
      mark("thunderbird", true);
    }
    setAuthenticatingState(false);
  };

  // A keyring that is slow to start or absent never holds the sign-in: the credentials are
  // saved in the background (the program bounds the wait), and a desktop that cannot keep
  // them is told so once; they are never kept in clear instead.
  const saveInBackground = (save: () => Promise<boolean>) => {
    void save().then((saved) => {
      if (saved || credentialsNoticeGiven) return;
      credentialsNoticeGiven = true;
      if (mounted.current) setCredentialsNotice("Credentials cannot be saved on this desktop, as no keyring (Secret Service) answers; you will be asked for them again next time.");
    });
  };

  const cancelAuthentication = () => {
    attemptRef.current?.abort();
    setAuthenticatingState(false);
    setAuthError(CANCELLED_BY_USER);
  };

  // ---- sending ----

  const isAuthenticated = Boolean(authenticatedServices[selectedService]);

  const tokensFor = async (service: string, f: CredentialForm, quiet: boolean) => {
    let token = f.oauthToken;
    let refresh = f.refreshToken;
    let username = f.username;
    if (f.useOAuth && blank(token)) {
      if (!quiet) console.log(`🔍 Retrieving saved OAuth tokens for ${service}...`);
      try {
        const record = (await loadSavedAuth(service)) as SavedAuth | null;
        if (record) {
          token = textOf(record, "access_token", "AccessToken") ?? token;
          refresh = textOf(record, "refresh_token", "RefreshToken") ?? refresh;
          const email = textOf(record, "email", "user");
          if (!quiet) {
            console.log(`✓ Tokens retrieved from localStorage for ${service}:`, {
              hasAccessToken: !blank(token),
              hasRefreshToken: !blank(refresh),
              email: email ?? "unknown",
            });
          }
          if (blank(username) && email) {
            username = email;
            updateForm({ username: email });
          }
        } else if (!quiet) {
          console.error(`✗ No saved OAuth tokens found for ${service}`);
        }
      } catch (error) {
        if (!quiet) console.error("Failed to read saved auth for provider", service, failureText(error));
      }
    }
    return { token, refresh, username };
  };

  const clientFor = (service: string, f: CredentialForm) => {
    if (service === "gmail" && f.useOAuth) {
      const google = getOAuthConfig("gmail");
      return { clientId: f.clientId || google?.clientId || "", clientSecret: f.clientSecret || google?.clientSecret || "" };
    }
    return { clientId: f.clientId, clientSecret: f.clientSecret };
  };

  const listenStarted = async (unlisteners: UnlistenFn[]) => {
    unlisteners.push(
      await listen<SendStartedPayload>("send-started", ({ payload }) => {
        if (payload?.sendId) {
          setCurrentSendId(payload.sendId);
          // A Stop or Pause pressed before the engine run was known acts on it now.
          controlRef.current?.started(payload.sendId);
        }
        if (payload?.logFilePath) {
          logPathRef.current = payload.logFilePath;
          setCurrentSendLogPath(payload.logFilePath);
        }
      }),
    );
  };

  const sendAll = async () => {
    if (runActiveRef.current) return;
    const { authenticatedServices: marks, pstFiles: files, destinationChoice: choice, customFolderName: custom, sendFilters: filters, dateRange: dates } =
      settingsRef.current;
    const service = serviceRef.current;
    if (!marks[service]) return setSendError("Please authenticate first before sending emails");
    const ready = files.filter((f) => f.status === "ready");
    if (ready.length === 0) return setSendError("No valid PST files selected for sending");
    const destination = destinationOf(choice, custom);
    if (choice === "Custom" && destination === "") return setSendError(t("conversion_screen.error_custom_folder_required"));

    setRunActive(true);
    stopRequestedRef.current = false;
    const control = newControl();
    stopProgressRef.current = null;
    setSending(true);
    setSendSummary(null);
    setSendError(null);
    setSendProgress({ current: 0, total: 0, message: "Preparing to send messages..." });
    const unlisteners: UnlistenFn[] = [];
    try {
      await listenStarted(unlisteners);
      unlisteners.push(
        await listen<SendProgressPayload>("send-progress", ({ payload }) => {
          setSendProgress({ current: payload?.current || 0, total: payload?.total || 0, message: payload?.message || "Processing..." });
        }),
      );
      const f = formRef.current;
      let { token, refresh, username } = await tokensFor(service, f, false);
      if (f.useOAuth || service === "office365") {
        if (blank(token)) {
          const text = `OAuth token is missing for ${service}. Please sign in again to authenticate.`;
          console.error(`✗ ${text}`);
          setSendError(text);
          return;
        }
        console.log(`✓ OAuth token validated for ${service} (length: ${token.length} chars)`);
      }
      if (f.useOAuth && !blank(refresh) && (service === "gmail" || service === "office365")) {
        const builtIn = getOAuthConfig(service);
        const client =
          service === "gmail"
            ? { clientId: builtIn?.clientId ?? "", clientSecret: builtIn?.clientSecret ?? "", tokenEndpoint: builtIn?.tokenEndpoint ?? "" }
            : { clientId: f.clientId || builtIn?.clientId || "", clientSecret: f.clientSecret || builtIn?.clientSecret || "", tokenEndpoint: builtIn?.tokenEndpoint ?? "" };
        console.log(`🔄 Attempting to refresh OAuth token for ${service}...`);
        try {
          const reply = await refreshOAuth2Token(service, refresh, client);
          const access = textOf(reply, "access_token", "AccessToken");
          if (access) {
            token = access;
            refresh = textOf(reply, "refresh_token", "RefreshToken") ?? refresh;
            updateForm({ oauthToken: token, refreshToken: refresh });
            console.log("✓ OAuth token refreshed successfully");
            await saveRefreshedTokens(service, username, token, refresh, reply.expires_in, client);
          }
        } catch (error) {
          console.warn("⚠ Token refresh failed, using existing token:", failureText(error));
        }
      }

      const rows: ProcessedFileRow[] = [];
      let sent = 0;
      let handled = 0;
      let already = 0;
      for (let i = 0; i < ready.length; i++) {
        // Waits here while paused; Stop ends the run before the next file.
        if (!(await control.beforeStep())) break;
        const file = ready[i];
        const n = ready.length;
        const place = { index: String(i + 1), count: String(n), file: file.name };
        setSendProgress({
          current: 0,
          total: 0,
          message: `File ${place.index}/${place.count}: Preparing to send ${place.file}...`,
        });
        const cur = formRef.current;
        const client = clientFor(service, cur);
        const target: SendTarget = { service, username, server: cur.server, port: cur.port, destination };
        try {
          const reply = await sendPstMessages(
            file.path, service, username, cur.password, cur.server, destination, cur.tenantId, client.clientId, client.clientSecret,
            cur.port, cur.useSSL, cur.useOAuth, token, refresh, { ...filters, startDate: dates.start, endDate: dates.end, target },
            (_percent, detail) => {
              if (!sendingRef.current) return;
              setSendProgress({
                current: detail.current,
                total: detail.total || 100,
                message: detail.message || fill("File {index}/{count}: Sending {file}...", place),
              });
            },
          );
          control.afterStep();
          const s = countOf(reply, "SentCount", "sentCount");
          const h = countOf(reply, "TotalCount", "totalCount");
          sent += s;
          handled += h;
          already += countOf(reply, "AlreadyInFolderCount", "alreadyInFolderCount");
          rows.push({ fileName: file.name, success: true, sentCount: s, totalCount: h, result: reply });
        } catch (error) {
          control.afterStep();
          const message = failureText(error);
          console.error(`Send error for ${file.name}:`, message);
          if (stopRequestedRef.current || !sendingRef.current) {
            console.log("Send was cancelled by user, skipping error handling");
            break;
          }
          if (message.includes("cancel") || message.includes("Cancel")) {
            const p = progressRef.current;
            setSendSummary({ Cancelled: true, SentCount: sent + (p.current || 0), TotalCount: handled + (p.total || 0), ProcessedFiles: [...rows] });
            rows.length = 0;
            break;
          }
          rows.push({ fileName: file.name, success: false, error: message || "Failed to send messages" });
          break;
        }
      }
      if (rows.length > 0) {
        const errors: string[] = [];
        for (const row of rows) {
          if (!row.success) errors.push(`${row.fileName}: ${row.error}`);
          else {
            for (const e of Array.isArray(row.result.Errors) ? row.result.Errors : []) errors.push(`${row.fileName}: ${e}`);
            for (const e of Array.isArray(row.result.errors) ? row.result.errors : []) errors.push(`${row.fileName}: ${e}`);
          }
        }
        const stopped = stopRequestedRef.current;
        const atStop = stopProgressRef.current as SendProgress | null;
        setSendSummary({
          // A stopped run stays marked as stopped, with what the stopped file had done.
          Cancelled: stopped || undefined,
          Failed: rows.some((r) => !r.success) || undefined,
          SentCount: sent + (stopped && atStop ? atStop.current : 0),
          TotalCount: handled + (stopped && atStop ? atStop.total : 0),
          AlreadyInFolderCount: already,
          ProcessedFiles: rows,
          Errors: errors,
        });
      }
    } catch (error) {
      setSendError(failureText(error));
    } finally {
      for (const un of unlisteners) {
        try {
          un();
        } catch {
          // already gone
        }
      }
      if (controlRef.current === control) controlRef.current = null;
      setRunActive(false);
      if (mounted.current) {
        // A Stop already ended the visible run; the summary it showed stays.
        setSending(false);
        setSendPaused(false);
        setCurrentSendId(null);
      }
    }
  };

  const saveRefreshedTokens = async (
    service: string,
    username: string,
    access: string,
    refresh: string,
    expiresIn: unknown,
    client: { clientId: string; clientSecret: string; tokenEndpoint: string },
  ) => {
    try {
      const old = ((await loadSavedAuth(service)) ?? null) as SavedAuth | null;
      const record: SavedAuth = old
        ? { ...old, access_token: access, refresh_token: refresh }
        : {
            provider: service,
            email: username,
            access_token: access,
            refresh_token: refresh,
            client_id: client.clientId,
            client_secret: client.clientSecret,
            token_endpoint: client.tokenEndpoint,
            timestamp: Date.now(),
          };
      const expiry = expiryFrom(expiresIn);
      if (expiry !== undefined) record.expiry = expiry;
      await storeSavedAuth(service, record);
    } catch (error) {
      console.warn("Failed to save refreshed tokens for provider", service, failureText(error));
    }
  };

  // Pause and Resume hold and release the run, whichever of its files is current.
  const pauseActiveSend = async () => {
    const control = controlRef.current;
    if (!control || control.cancelled) return;
    const asked = control.pause();
    setSendPaused(control.paused);
    try {
      await asked;
    } catch (error) {
      console.warn("Pause send failed", failureText(error));
    }
    setSendPaused(control.paused);
  };

  const resumeActiveSend = async () => {
    const control = controlRef.current;
    if (!control || control.cancelled) return;
    try {
      await control.resume();
    } catch (error) {
      console.warn("Resume send failed", failureText(error));
    }
    setSendPaused(control.paused);
  };

  const stopSend = async () => {
    stopRequestedRef.current = true;
    const control = controlRef.current;
    const id = sendIdRef.current;
    if (!id) {
      setSending(false);
      setSendPaused(false);
      setSendProgress({ current: 0, total: 0, message: "Cancelled" });
      setSendError(null);
      setSendSummary(null);
      // A send whose start is heard later is ended then.
      await control?.cancel().catch((error) => console.warn("Cancel send failed (UI already updated):", failureText(error)));
      return;
    }
    const taken = { ...progressRef.current };
    stopProgressRef.current = taken;
    setSending(false);
    setSendPaused(false);
    setCurrentSendId(null);
    setSendProgress({ current: 0, total: 0, message: "Send operation cancelled" });
    setSendError(null);
    setSendSummary({ Cancelled: true, SentCount: taken.current || 0, TotalCount: taken.total || 0 });
    try {
      if (control) await control.cancel();
      else await cancelSend(id);
    } catch (error) {
      console.warn("Cancel send failed (UI already updated):", failureText(error));
    }
  };

  const resumeLastSend = async () => {
    if (runActiveRef.current) return;
    let logPath = logPathRef.current;
    let filePath: string | null = null;
    try {
      logPath = logPath || localStorage.getItem("lastSendLogPath");
      filePath = localStorage.getItem("lastSendPstPath");
    } catch {
      // treated as no previous send
    }
    if (!logPath || !filePath) {
      window.alert("No previous send log found to resume");
      return;
    }
    const service = serviceRef.current;
    const f = formRef.current;
    const { destinationChoice: choice, customFolderName: custom, sendFilters: filters, dateRange: dates } = settingsRef.current;
    const destination = destinationOf(choice, custom);
    const { token, refresh, username } = await tokensFor(service, f, true);
    // The log counts messages already stored in one folder of one account; carried to
    // another it would skip messages that never arrived there.
    const logged = readSendTarget();
    const now: SendTarget = { service, username, server: f.server, port: f.port, destination };
    if (!logged || !sameTarget(logged, now)) {
      setSendSummary(null);
      setSendError(
        logged
          ? "The last send went to {target}. Choose that service, account and folder to resume it.".replace("{target}", () => describeTarget(logged))
          : "The last send's destination is not known, so it cannot be resumed safely. Send the file again instead.",
      );
      return;
    }
    setRunActive(true);
    stopRequestedRef.current = false;
    const control = newControl();
    setSending(true);
    setSendError(null);
    setSendSummary(null);
    setSendProgress({ current: 0, total: 0, message: "Resuming previous send..." });
    const unlisteners: UnlistenFn[] = [];
    try {
      await listenStarted(unlisteners);
      const client = clientFor(service, f);
      if (!(await control.beforeStep())) return;
      const reply = await sendPstMessages(
        filePath, service, username, f.password, f.server, destination, f.tenantId, client.clientId, client.clientSecret,
        f.port, f.useSSL, f.useOAuth, token, refresh, { ...filters, startDate: dates.start, endDate: dates.end, resumeFromLog: true, resumeLogPath: logPath, target: now },
        (_percent, detail) => {
          if (sendingRef.current) setSendProgress({ current: detail.current, total: detail.total, message: detail.message ?? "" });
        },
      );
      if (mounted.current && !stopRequestedRef.current) setSendSummary(reply as SendSummary);
    } catch (error) {
      if (mounted.current && !stopRequestedRef.current) setSendError(failureText(error));
    } finally {
      control.afterStep();
      if (controlRef.current === control) controlRef.current = null;
      for (const un of unlisteners) un();
      setRunActive(false);
      if (mounted.current) {
        setSending(false);
        setSendPaused(false);
      }
    }
  };

  // The screen's reset behind "Send More Files".
  const resetSendState = () => {
    setSending(false);
    setSendProgress({ current: 0, total: 0, message: "" });
    setSendSummary(null);
    setSendError(null);
  };
  const clearSendOutcome = () => {
    setSendSummary(null);
    setSendError(null);
  };

  return {
    selectedService,
    form,
    updateForm,
    authenticatedServices,
    isAuthenticated,
    isAuthenticating,
    authError,
    signInNotice,
    credentialsNotice,
    showSecrets,
    setShowSecrets,
    destinationChoice,
    setDestinationChoice,
    customFolderName,
    setCustomFolderName,
    sendFilters,
    setSendFilters,
    selectService,
    signOut,
    authenticate,
    signIn,
    cancelAuthentication,
    isSending,
    sendRunActive,
    sendProgress,
    sendSummary,
    sendError,
    currentSendId,
    isSendPaused,
    currentSendLogPath,
    sendAll,
    pauseActiveSend,
    resumeActiveSend,
    stopSend,
    resumeLastSend,
    resetSendState,
    clearSendOutcome,
  };
}

export type EmailExport = ReturnType<typeof useEmailExport>;
