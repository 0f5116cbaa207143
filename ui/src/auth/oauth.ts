// Browser sign-in to Google and Microsoft: the authorization-code flow with PKCE (S256).
// The browser talks to the provider and the engine to the token endpoint; the page only
// builds the URL, waits for the program's oauth-callback event and keeps the tokens.
import { failureText, invoke, listen, type ShellEvent } from "../native/shell";
import { loadSavedAuth, storeSavedAuth, type SavedAuth } from "../native/savedAuth";
import { openUrl } from "../native/system";
import { CANCELLED_BY_USER } from "../native/commands";

export interface OAuthProviderConfig {
  clientId: string;
  clientSecret: string;
  redirectUri: string;
  authorizationEndpoint: string;
  tokenEndpoint: string;
  scope: string;
  appName: string;
}

export interface TokenReply {
  access_token?: string;
  refresh_token?: string;
  id_token?: string;
  expires_in?: unknown;
  error?: unknown;
  error_description?: unknown;
  message?: unknown;
  [key: string]: unknown;
}

export interface OAuthSignInResult {
  provider: string;
  email: string;
  access_token: string;
  refresh_token: string;
  expires_in?: unknown;
}

export interface OAuthCallbackPayload {
  success?: boolean;
  code?: string | null;
  state?: string | null;
  app?: string | null;
  error?: string | null;
}

export const APP_WORD = "radevodad-mbox";
export const CALLBACK_TIMEOUT_MS = 300_000;
const REFRESH_MARGIN_MS = 60_000;

// Client ids, secrets and the redirect page are settings of the build (empty by default);
// they never appear in the source. The endpoints are the providers' published ones.
type Settings = Record<string, string | undefined>;
function buildSettings(): Settings {
  return (import.meta.env ?? {}) as Settings;
}
// Settings the program read at start from <APPDATA>/Ferrowind/oauth.json, per provider.
// `file`: where the program looks for them.
type ProviderFile = Partial<Record<"google" | "microsoft", Settings>> & { file?: string };
let fileSettings: ProviderFile = {};
let fileSettingsLoad: Promise<void> | null = null;

// Asks the program once; a program without the file, or a failure, leaves the build's settings.
export function loadProviderSettings(): Promise<void> {
  fileSettingsLoad ??= invoke<ProviderFile>("oauth_provider_settings", {}).then(
    (answer) => {
      fileSettings = answer && typeof answer === "object" ? answer : {};
    },
    (error) => {
      console.log("Sign-in settings could not be read:", failureText(error));
    },
  );
  return fileSettingsLoad;
}

// For tests: forget what was read.
export function resetProviderSettings() {
  fileSettings = {};
  fileSettingsLoad = null;
}

function fileSetting(provider: "google" | "microsoft", key: string): string {
  const value = fileSettings[provider]?.[key];
  return typeof value === "string" ? value : "";
}

// A host program (the end-to-end harness) may supply the same settings at run time.
function runtimeSettings(): Settings {
  const supplied = typeof window === "undefined" ? undefined : (window as { __OAUTH_SETTINGS__?: unknown }).__OAUTH_SETTINGS__;
  return supplied && typeof supplied === "object" ? (supplied as Settings) : {};
}
function setting(name: string, fallback = ""): string {
  const value = runtimeSettings()[name] ?? buildSettings()[name];
  return typeof value === "string" && value !== "" ? value : fallback;
}

const nonEmpty = (v: unknown): v is string => typeof v === "string" && v !== "";

const GRAPH = "https://graph.microsoft.com/";
const MICROSOFT_SCOPES = ["User.Read", "Mail.Send", "Mail.ReadWrite", "Calendars.ReadWrite", "Contacts.ReadWrite", "Tasks.ReadWrite", "Notes.ReadWrite"];

// The settings file's value wins over the page's and the build's.
function providerSetting(provider: "google" | "microsoft", key: string, name: string, fallback = ""): string {
  return fileSetting(provider, key) || setting(name, fallback);
}

export function getOAuthConfig(service: string): OAuthProviderConfig | null {
  if (service === "gmail") {
    return {
      clientId: providerSetting("google", "clientId", "VITE_GOOGLE_CLIENT_ID"),
      clientSecret: providerSetting("google", "clientSecret", "VITE_GOOGLE_CLIENT_SECRET"),
      redirectUri: providerSetting("google", "redirectUri", "VITE_OAUTH_REDIRECT_URI"),
      authorizationEndpoint: providerSetting(
        "google",
        "authorizationEndpoint",
        "VITE_GOOGLE_AUTHORIZATION_ENDPOINT",
        "https://accounts.google.com/o/oauth2/v2/auth",
      ),
      tokenEndpoint: providerSetting("google", "tokenEndpoint", "VITE_GOOGLE_TOKEN_ENDPOINT", "https://oauth2.googleapis.com/token"),
      scope: ["openid", "profile", "email", "https://mail.google.com/"].join(" "),
      appName: APP_WORD,
    };
  }
  if (service === "office365") {
    return {
      clientId: providerSetting("microsoft", "clientId", "VITE_MICROSOFT_CLIENT_ID"),
      clientSecret: providerSetting("microsoft", "clientSecret", "VITE_MICROSOFT_CLIENT_SECRET"),
      redirectUri: providerSetting("microsoft", "redirectUri", "VITE_OAUTH_REDIRECT_URI"),
      authorizationEndpoint: providerSetting(
        "microsoft",
        "authorizationEndpoint",
        "VITE_MICROSOFT_AUTHORIZATION_ENDPOINT",
        "https://login.microsoftonline.com/common/oauth2/v2.0/authorize",
      ),
      tokenEndpoint: providerSetting(
        "microsoft",
        "tokenEndpoint",
        "VITE_MICROSOFT_TOKEN_ENDPOINT",
        "https://login.microsoftonline.com/common/oauth2/v2.0/token",
      ),
      scope: ["openid", "profile", "email", "offline_access", ...MICROSOFT_SCOPES.map((s) => GRAPH + s)].join(" "),
      appName: APP_WORD,
    };
  }
  return null;
}

// A browser sign-in needs a registered client and the address the provider sends the
// browser back to; without them the provider's page could only refuse.
export const isSignInConfigured = (config: OAuthProviderConfig | null): config is OAuthProviderConfig =>
  !!config && [config.clientId, config.redirectUri, config.authorizationEndpoint, config.tokenEndpoint].every(nonEmpty);

// The provider's own name, as the sign-in buttons give it.
export const PROVIDER_NAMES: Record<string, string> = { gmail: "Google", office365: "Microsoft" };
// Where the settings go when the program did not say (the configuration folder's default).
export const DEFAULT_SETTINGS_FILE = "~/.config/Ferrowind/oauth.json";

export class SignInNotConfiguredError extends Error {
  // The provider asked for, by its own name, and the settings file the program reads.
  readonly providerName: string;
  readonly settingsFile: string;
  constructor(provider: string) {
    super(`Sign-in for ${provider} is not configured in this build`);
    this.name = "SignInNotConfiguredError";
    this.providerName = PROVIDER_NAMES[provider] ?? provider;
    this.settingsFile = typeof fileSettings.file === "string" && fileSettings.file !== "" ? fileSettings.file : DEFAULT_SETTINGS_FILE;
  }
}

export function base64UrlEncode(bytes: Uint8Array): string {
  let binary = "";
  for (const b of bytes) binary += String.fromCharCode(b);
  return btoa(binary).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/g, "");
}

function base64UrlDecode(text: string): Uint8Array {
  const standard = text.replace(/-/g, "+").replace(/_/g, "/").replace(/=+$/g, "");
  const padded = standard + "=".repeat((4 - (standard.length % 4)) % 4);
  const binary = atob(padded);
  return Uint8Array.from(binary, (c) => c.charCodeAt(0));
}

function randomBytes(n: number): Uint8Array {
  const bytes = new Uint8Array(n);
  crypto.getRandomValues(bytes);
  return bytes;
}

export function randomHex(n: number): string {
  const bytes = randomBytes(Math.max(32, Math.ceil(n / 2)));
  return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("").slice(0, n);
}

export function generateCodeVerifier(): string {
  return base64UrlEncode(randomBytes(32));
}

export async function computeCodeChallenge(verifier: string): Promise<string> {
  const digest = await crypto.subtle.digest("SHA-256", new TextEncoder().encode(verifier));
  return base64UrlEncode(new Uint8Array(digest));
}

export function makeState(appName: string): string {
  const hex = randomHex(32);
  return appName ? `${hex}:${appName}` : hex;
}

export function buildAuthorizationUrl(config: OAuthProviderConfig, state: string, challenge: string): string {
  // Throws the URL parser's error for a missing or relative endpoint.
  const url = new URL(config.authorizationEndpoint);
  const params: [string, string][] = [
    ["client_id", config.clientId],
    ["response_type", "code"],
    ["redirect_uri", config.redirectUri],
    ["scope", config.scope],
    ["state", state],
    ["code_challenge", challenge],
    ["code_challenge_method", "S256"],
    ["access_type", "offline"],
    ["prompt", "consent"],
  ];
  for (const [key, value] of params) url.searchParams.append(key, value ?? "");
  return url.toString();
}


export function waitForOAuthCallback(expectedState: string, appWord: string, signal?: AbortSignal): Promise<string> {
  if (signal?.aborted) return Promise.reject(new Error(CANCELLED_BY_USER));
  return new Promise<string>((resolve, reject) => {
    let settled = false;
    let unlisten: (() => void) | null = null;
    const finish = () => {
      settled = true;
      clearTimeout(timer);
      signal?.removeEventListener("abort", onAbort);
      unlisten?.();
    };
    const fail = (text: string) => {
      if (settled) return;
      finish();
      reject(new Error(text));
    };
    const timer = setTimeout(() => fail("OAuth callback timeout (5 minutes)"), CALLBACK_TIMEOUT_MS);
    const onAbort = () => fail(CANCELLED_BY_USER);
    signal?.addEventListener("abort", onAbort, { once: true });
    const judge = ({ payload }: ShellEvent<OAuthCallbackPayload>) => {
      if (settled) return;
      finish();
      const p = payload ?? {};
      if (nonEmpty(p.error)) return reject(new Error(`OAuth error: ${p.error}`));
      if (nonEmpty(p.app) && p.app !== appWord) {
        return reject(new Error(`OAuth callback for wrong app: ${p.app} (expected ${appWord})`));
      }
      // The state is compared before anything else is done with the callback's code.
      let received = "";
      let decoded = false;
      if (nonEmpty(p.state)) {
        try {
          received = decodeURIComponent(p.state);
          decoded = true;
        } catch {
          received = p.state;
        }
      }
      console.log("OAuth State Check:", { received, raw: p.state ?? null, expected: expectedState });
      if (!decoded || received !== expectedState) {
        console.log("State mismatch details:", { received, expected: expectedState });
        return reject(new Error(`State mismatch - possible CSRF attack. Received: ${received}, Expected: ${expectedState}`));
      }
      if (!nonEmpty(p.code)) return reject(new Error("No authorization code received"));
      resolve(p.code);
    };
    listen<OAuthCallbackPayload>("oauth-callback", judge).then(
      (remove) => {
        if (settled) remove();
        else unlisten = remove;
      },
      (error) => fail(failureText(error)),
    );
  });
}

const EXCHANGE_PREFIX = "Token exchange failed: ";
const isSet = (v: unknown) => v !== undefined && v !== null && v !== false && v !== 0 && v !== "";

export async function exchangeCodeForTokens(args: {
  code: string;
  codeVerifier: string;
  clientId: string;
  clientSecret?: string;
  redirectUri: string;
  tokenEndpoint: string;
}): Promise<TokenReply> {
  let reply: TokenReply;
  try {
    reply = await invoke<TokenReply>("exchange_oauth2_token", {
      code: args.code,
      codeVerifier: args.codeVerifier,
      clientId: args.clientId,
      clientSecret: args.clientSecret ?? "",
      redirectUri: args.redirectUri,
      tokenEndpoint: args.tokenEndpoint,
    });
  } catch (error) {
    const reason = failureText(error);
    throw new Error(reason.startsWith(EXCHANGE_PREFIX) ? reason : EXCHANGE_PREFIX + reason);
  }
  if (reply && isSet(reply.error)) {
    const description = reply.error_description === undefined || reply.error_description === null ? "" : String(reply.error_description);
    throw new Error(`${EXCHANGE_PREFIX}${String(reply.error)}: ${description}`);
  }
  return reply;
}

export function emailFromIdToken(idToken: unknown): string {
  if (!nonEmpty(idToken)) return "";
  try {
    const part = idToken.split(".")[1];
    if (part === undefined) throw new Error("the token has no payload");
    const claims = JSON.parse(new TextDecoder("utf-8", { fatal: true }).decode(base64UrlDecode(part)));
    if (nonEmpty(claims?.email)) return claims.email;
    if (nonEmpty(claims?.preferred_username)) return claims.preferred_username;
    return "";
  } catch (error) {
    console.log("Failed to parse ID token:", failureText(error));
    return "";
  }
}

export const expiryFrom = (expiresIn: unknown, now = Date.now()): number | undefined =>
  typeof expiresIn === "number" && expiresIn > 0 ? now + expiresIn * 1000 : undefined;

export async function signInWithOAuth(
  provider: string,
  configuration?: OAuthProviderConfig | null,
  signal?: AbortSignal,
): Promise<OAuthSignInResult> {
  try {
    // Raised before anything is asked: the first sign-in would otherwise read the settings.
    if (signal?.aborted) throw new Error(CANCELLED_BY_USER);
    if (!configuration) await loadProviderSettings();
    const config = configuration ?? getOAuthConfig(provider);
    if (!isSignInConfigured(config)) throw new SignInNotConfiguredError(provider);
    const verifier = generateCodeVerifier();
    const challenge = await computeCodeChallenge(verifier);
    const state = makeState(config.appName);
    const url = buildAuthorizationUrl(config, state, challenge);
    console.log("Opening OAuth URL:", url);
    if (signal?.aborted) throw new Error(CANCELLED_BY_USER);
    await openUrl(url);
    console.log("Waiting for OAuth callback...");
    const code = await waitForOAuthCallback(state, config.appName || APP_WORD, signal);
    console.log("Authorization code received, exchanging for tokens...");
    if (signal?.aborted) throw new Error(CANCELLED_BY_USER);
    const reply = await exchangeCodeForTokens({
      code,
      codeVerifier: verifier,
      clientId: config.clientId,
      clientSecret: config.clientSecret,
      redirectUri: config.redirectUri,
      tokenEndpoint: config.tokenEndpoint,
    });
    const email = emailFromIdToken(reply.id_token);
    const access = nonEmpty(reply.access_token) ? reply.access_token : "";
    const refresh = nonEmpty(reply.refresh_token) ? reply.refresh_token : "";
    const expiry = expiryFrom(reply.expires_in);
    if (access) {
      const record: SavedAuth = {
        provider,
        email,
        access_token: access,
        refresh_token: refresh,
        client_id: config.clientId,
        client_secret: config.clientSecret,
        token_endpoint: config.tokenEndpoint,
      };
      if (expiry !== undefined) record.expiry = expiry;
      try {
        await storeSavedAuth(provider, record);
        const back = (await loadSavedAuth(provider)) as SavedAuth | null;
        if (back) {
          console.log(`Saved auth under auth:${provider}:`, {
            hasAccessToken: nonEmpty(back.access_token),
            hasRefreshToken: nonEmpty(back.refresh_token),
            email: back.email,
          });
        } else {
          console.error(`Saved auth under auth:${provider} could not be read back`);
        }
      } catch (error) {
        console.log("Failed to save auth to localStorage", failureText(error));
      }
    }
    return { provider, email, access_token: access, refresh_token: refresh, expires_in: reply.expires_in };
  } catch (error) {
    console.log("OAuth2 initiation error:", failureText(error));
    throw error instanceof Error ? error : new Error(failureText(error));
  }
}

export async function refreshOAuth2Token(
  service: string,
  refreshToken: string,
  client: { clientId: string; clientSecret: string; tokenEndpoint: string },
): Promise<TokenReply> {
  try {
    return await invoke<TokenReply>("refresh_oauth2_token", {
      service,
      refreshToken,
      clientId: client.clientId,
      clientSecret: client.clientSecret,
      tokenEndpoint: client.tokenEndpoint,
    });
  } catch (error) {
    console.log("OAuth2 token refresh error:", failureText(error));
    throw error;
  }
}

const pickText = (record: Record<string, unknown>, a: string, b: string) =>
  nonEmpty(record[a]) ? (record[a] as string) : nonEmpty(record[b]) ? (record[b] as string) : "";

// Keeps a saved sign-in usable: true while its access token is good for more than a
// minute, else after a refresh that is stored; false when it cannot be renewed.
export async function validateSavedToken(provider: string): Promise<boolean> {
  try {
    const record = (await loadSavedAuth(provider)) as SavedAuth | null;
    if (!record || typeof record !== "object") return false;
    const expiry = typeof record.expiry === "number" ? record.expiry : 0;
    if ((expiry === 0 || Date.now() < expiry - REFRESH_MARGIN_MS) && nonEmpty(record.access_token)) return true;
    const refresh = pickText(record, "refresh_token", "refreshToken");
    const clientId = pickText(record, "client_id", "clientId");
    const clientSecret = pickText(record, "client_secret", "clientSecret");
    const tokenEndpoint = pickText(record, "token_endpoint", "tokenEndpoint");
    if (!refresh || !clientId || !clientSecret || !tokenEndpoint) {
      console.log("Missing refresh prerequisites in saved auth for provider", provider);
      return false;
    }
    const reply = await refreshOAuth2Token(provider, refresh, { clientId, clientSecret, tokenEndpoint });
    const access = pickText(reply, "access_token", "AccessToken");
    const newRefresh = pickText(reply, "refresh_token", "RefreshToken") || refresh;
    if (!access) {
      if (reply.error !== undefined || reply.message !== undefined) console.log("Token refresh failed:", reply.error ?? reply.message);
      return false;
    }
    const updated: SavedAuth = { ...record, access_token: access, refresh_token: newRefresh };
    const newExpiry = expiryFrom(reply.expires_in);
    if (newExpiry !== undefined) updated.expiry = newExpiry;
    try {
      await storeSavedAuth(provider, updated);
    } catch (error) {
      console.log("Failed to update saved auth for provider", provider, failureText(error));
    }
    return true;
  } catch (error) {
    console.log("validateSavedToken error:", failureText(error));
    return false;
  }
}
