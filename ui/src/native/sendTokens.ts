// The tokens one send hands the engine: an OAuth send with no token yet takes the saved
// record's, and one with none anywhere fails before anything is asked of the engine.
import { loadSavedAuth } from "./savedAuth";
import { failureText } from "./shell";

const missing = (value: unknown) => value === undefined || value === null || (typeof value === "string" && value.trim() === "");
const present = (value: unknown) => value !== undefined && value !== null;

// The values go to the engine as the record holds them. Fails with the text to show.
export async function tokensForSend(service: string, useOauth: boolean, oauthToken: string, refreshToken: string, username: string) {
  let token: unknown = oauthToken;
  let refresh: unknown = refreshToken;
  let user: unknown = username;
  if (useOauth && missing(token)) {
    console.log(`🔍 Retrieving OAuth tokens for ${service}...`);
    try {
      const saved = (await loadSavedAuth(service)) as Record<string, unknown> | null;
      if (saved && typeof saved === "object") {
        const pick = (a: string, b: string) => (present(saved[a]) ? saved[a] : saved[b]);
        const savedToken = pick("access_token", "accessToken");
        const savedRefresh = pick("refresh_token", "refreshToken");
        const savedUser = pick("email", "user");
        if (missing(token) && present(savedToken)) token = savedToken;
        if (missing(refresh) && present(savedRefresh)) refresh = savedRefresh;
        if (missing(user) && present(savedUser)) user = savedUser;
        console.log("✓ Tokens retrieved:", {
          hasAccessToken: !missing(token),
          tokenLength: typeof token === "string" ? token.length : 0,
          hasRefreshToken: !missing(refresh),
          email: user,
        });
      } else {
        console.error(`✗ No saved tokens found for ${service}`);
      }
    } catch (error) {
      console.error("Failed to read saved auth for provider", service, failureText(error));
    }
  }
  if (useOauth && missing(token)) {
    const message = `OAuth token is missing for ${service}. Cannot send messages without authentication.`;
    console.error(`✗ ${message}`);
    throw new Error(message);
  }
  if (useOauth) console.log(`✓ OAuth token validated for ${service} (${String(token).length} chars)`);
  return { token, refresh, user };
}
