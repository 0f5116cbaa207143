// The account of the e-mail tab: the chosen service and its form, the credential check
// and browser sign-in, saved credentials, and the tokens a send takes from them.
import { useCallback, useEffect, useRef, useState } from "react";
import { loadProviderSettings, signInWithOAuth, SignInNotConfiguredError, validateSavedToken, type OAuthSignInResult } from "../../../auth/oauth";
import { CANCELLED_BY_USER, validateCredentials } from "../../../native/commands";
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
import { failureText } from "../../../native/shell";
import type { ValidateReply } from "../../../native/types";
import { formTokens, nonEmpty, refreshBeforeSend, saveSignIn, textOf } from "./accountTokens";
import { EMPTY_FORM, ENTERPRISE_TOKEN, type CredentialForm, type ServiceId } from "./services";

// What a refused and a failed credential check of each service say.
const AUTH_TEXTS: Record<ServiceId, [string, string]> = {
  office365: ["Invalid Office 365 credentials", "Office 365 authentication failed: "],
  imap: ["Invalid IMAP credentials", "IMAP authentication failed: "],
  gmail: ["Invalid Gmail credentials", "Gmail authentication failed: "],
  thunderbird: ["Thunderbird profile not found", "Thunderbird detection failed: "],
};

export function profileName(path: string | undefined): string {
  if (!path) return "Default Profile";
  const cut = Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
  return cut < 0 ? path : path.slice(cut + 1);
}

// Said once per page load: later saves fail the same way.
let credentialsNoticeGiven = false;

interface Options {
  showEmailTab: () => void;
  // True while a send is shown: the service cannot change under it.
  isSending: () => boolean;
  // Forgets the last send's summary and error, which belonged to the account left.
  clearSendOutcome: () => void;
}

export function useEmailAccount({ showEmailTab, isSending, clearSendOutcome }: Options) {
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

  // Mirrors for the asynchronous flows, which must see the latest values.
  const formRef = useRef(form);
  const serviceRef = useRef(selectedService);
  const attemptRef = useRef<AbortController | null>(null);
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
    if (isSending()) return;
    // The service already chosen keeps its form: choosing it again would only wipe it.
    if (id === serviceRef.current) return;
    setSelectedService(id);
    clearSendOutcome();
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
    clearSendOutcome();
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
    const applied = await saveSignIn(result, formRef.current.username, serviceRef.current);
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

  const isAuthenticated = Boolean(authenticatedServices[selectedService]);

  // ---- tokens for a send ----

  // The service and form as they are now, for a send that reads them between awaits.
  const current = () => ({ service: serviceRef.current, form: formRef.current });

  // The form's tokens, blank ones taken from the saved record; an address found there
  // fills the form too.
  const tokensFor = async (service: string, f: CredentialForm, quiet: boolean) => {
    const found = await formTokens(service, f, quiet);
    if (found.savedUsername) updateForm({ username: found.savedUsername });
    return { token: found.token, refresh: found.refresh, username: found.username };
  };

  // Renews a signed-in account's tokens before a send, into the form only: the saved
  // record keeps what the sign-in stored.
  const renewTokens = async (service: string, f: CredentialForm, token: string, refresh: string) => {
    const renewed = await refreshBeforeSend(service, f, refresh);
    if (!renewed) return { token, refresh };
    updateForm({ oauthToken: renewed.token, refreshToken: renewed.refresh });
    console.log("✓ OAuth token refreshed successfully");
    return { token: renewed.token, refresh: renewed.refresh };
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
    selectService,
    signOut,
    authenticate,
    signIn,
    cancelAuthentication,
    current,
    tokensFor,
    renewTokens,
  };
}

export type EmailAccount = ReturnType<typeof useEmailAccount>;
