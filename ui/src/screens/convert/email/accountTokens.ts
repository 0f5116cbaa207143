// The account's tokens: where a send finds them (the form, else the saved record), the
// client a sign-in provider is asked through, the refresh before a send, and what a
// sign-in or a refresh leaves saved.
import { expiryFrom, getOAuthConfig, refreshOAuth2Token, type OAuthSignInResult } from "../../../auth/oauth";
import { loadSavedAuth, storeSavedAuth, type SavedAuth } from "../../../native/savedAuth";
import { failureText } from "../../../native/shell";
import type { CredentialForm } from "./services";

export const nonEmpty = (v: unknown): v is string => typeof v === "string" && v !== "";
export const blank = (v: unknown) => typeof v !== "string" || v.trim() === "";
export const textOf = (record: Record<string, unknown>, a: string, b: string): string | undefined =>
  nonEmpty(record[a]) ? (record[a] as string) : nonEmpty(record[b]) ? (record[b] as string) : undefined;

// The tokens of the form, with blank ones taken from the saved record of a signed-in
// account. `savedUsername` is set when the record also gave the missing address.
export async function formTokens(service: string, f: CredentialForm, quiet: boolean) {
  let token = f.oauthToken;
  let refresh = f.refreshToken;
  let username = f.username;
  let savedUsername: string | undefined;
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
          savedUsername = email;
        }
      } else if (!quiet) {
        console.error(`✗ No saved OAuth tokens found for ${service}`);
      }
    } catch (error) {
      if (!quiet) console.error("Failed to read saved auth for provider", service, failureText(error));
    }
  }
  return { token, refresh, username, savedUsername };
}

// The client a send names: a Google sign-in uses the program's own unless the form gives one.
export function clientFor(service: string, f: CredentialForm) {
  if (service === "gmail" && f.useOAuth) {
    const google = getOAuthConfig("gmail");
    return { clientId: f.clientId || google?.clientId || "", clientSecret: f.clientSecret || google?.clientSecret || "" };
  }
  return { clientId: f.clientId, clientSecret: f.clientSecret };
}

// A signed-in account's tokens renewed before a send; null when there is nothing to renew
// or the provider refused (the send then goes on with the tokens it has).
export async function refreshBeforeSend(service: string, f: CredentialForm, refresh: string) {
  if (!(f.useOAuth && !blank(refresh) && (service === "gmail" || service === "office365"))) return null;
  const builtIn = getOAuthConfig(service);
  const client =
    service === "gmail"
      ? { clientId: builtIn?.clientId ?? "", clientSecret: builtIn?.clientSecret ?? "", tokenEndpoint: builtIn?.tokenEndpoint ?? "" }
      : { clientId: f.clientId || builtIn?.clientId || "", clientSecret: f.clientSecret || builtIn?.clientSecret || "", tokenEndpoint: builtIn?.tokenEndpoint ?? "" };
  console.log(`🔄 Attempting to refresh OAuth token for ${service}...`);
  try {
    const reply = await refreshOAuth2Token(service, refresh, client);
    const access = textOf(reply, "access_token", "AccessToken");
    if (!access) return null;
    return { token: access, refresh: textOf(reply, "refresh_token", "RefreshToken") ?? refresh };
  } catch (error) {
    console.warn("⚠ Token refresh failed, using existing token:", failureText(error));
    return null;
  }
}

// Saves what a browser sign-in gave, so a later start finds the account signed in.
export async function saveSignIn(result: OAuthSignInResult, formUsername: string, service: string) {
  const email = result.email || formUsername || "";
  const access = result.access_token;
  const refresh = result.refresh_token || "";
  const provider = result.provider || service;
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
}
