import { createHash } from "node:crypto";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fakeShell, settle, type FakeShell } from "../../tests/fakeShell";
import {
  buildAuthorizationUrl,
  computeCodeChallenge,
  generateCodeVerifier,
  getOAuthConfig,
  makeState,
  resetProviderSettings,
  signInWithOAuth,
  SignInNotConfiguredError,
  validateSavedToken,
  waitForOAuthCallback,
  type OAuthProviderConfig,
} from "./oauth";

let shell: FakeShell;
let opened: string[];
beforeEach(() => {
  shell = fakeShell();
  opened = [];
  shell.handle = (name, args) => {
    if (name === "protect_text") return `p(${args.text})`;
    if (name === "unprotect_text") return String(args.text).slice(2, -1);
    if (name === "open_url") opened.push(String(args.url));
    return null;
  };
  shell.install();
  localStorage.clear();
  for (const level of ["log", "error", "warn"] as const) vi.spyOn(console, level).mockImplementation(() => {});
});
afterEach(() => {
  resetProviderSettings();
  shell.remove();
  vi.restoreAllMocks();
  vi.useRealTimers();
});

const CONFIG: OAuthProviderConfig = {
  clientId: "cid",
  clientSecret: "csecret",
  redirectUri: "https://redirect.example/cb",
  authorizationEndpoint: "https://auth.example/authorize?tenant=t1",
  tokenEndpoint: "https://auth.example/token",
  scope: "openid profile email",
  appName: "radevodad-mbox",
};

const jwt = (claims: object) => `h.${Buffer.from(JSON.stringify(claims)).toString("base64url")}.sig`;

describe("PKCE values and the authorization URL", () => {
  it("makes a 43-character verifier and its S256 challenge", async () => {
    for (let i = 0; i < 20; i++) {
      const verifier = generateCodeVerifier();
      expect(verifier).toMatch(/^[A-Za-z0-9_-]{43}$/);
      const challenge = await computeCodeChallenge(verifier);
      expect(challenge).toBe(createHash("sha256").update(verifier).digest("base64url"));
      expect(challenge).toHaveLength(43);
    }
  });

  it("makes a state of 32 hex digits and the app word, and puts the nine parameters after the endpoint's query", () => {
    const state = makeState("radevodad-mbox");
    expect(state).toMatch(/^[0-9a-f]{32}:radevodad-mbox$/);
    expect(makeState("")).toMatch(/^[0-9a-f]{32}$/);
    const url = buildAuthorizationUrl(CONFIG, state, "chal");
    expect(url).toBe(
      "https://auth.example/authorize?tenant=t1&client_id=cid&response_type=code&redirect_uri=https%3A%2F%2Fredirect.example%2Fcb" +
        `&scope=openid+profile+email&state=${state.replace(":", "%3A")}&code_challenge=chal&code_challenge_method=S256&access_type=offline&prompt=consent`,
    );
    expect(() => buildAuthorizationUrl({ ...CONFIG, authorizationEndpoint: "/relative" }, state, "c")).toThrow();
  });

  it("keeps client ids and secrets out of the built-in configuration unless the build supplies them", () => {
    const gmail = getOAuthConfig("gmail")!;
    expect(gmail.clientSecret).toBe("");
    expect(gmail.scope).toBe("openid profile email https://mail.google.com/");
    expect(getOAuthConfig("office365")!.scope.split(" ").slice(3, 5)).toEqual(["offline_access", "https://graph.microsoft.com/User.Read"]);
    expect(getOAuthConfig("Gmail")).toBeNull();
    expect(getOAuthConfig("imap")).toBeNull();
  });
});

describe("waitForOAuthCallback", () => {
  const EXPECTED = "0123456789abcdef0123456789abcdef:radevodad-mbox";
  it.each([
    [{ error: "access_denied", state: EXPECTED }, "OAuth error: access_denied"],
    [{ app: "other", state: EXPECTED, code: "c" }, "OAuth callback for wrong app: other (expected radevodad-mbox)"],
    [{ code: "c" }, `State mismatch - possible CSRF attack. Received: , Expected: ${EXPECTED}`],
    [{ state: "%E0%A4%A", code: "c" }, `State mismatch - possible CSRF attack. Received: %E0%A4%A, Expected: ${EXPECTED}`],
    [{ state: "forged:radevodad-mbox", code: "c" }, `State mismatch - possible CSRF attack. Received: forged:radevodad-mbox, Expected: ${EXPECTED}`],
    [{ error: "", state: EXPECTED }, "No authorization code received"],
    [{ state: EXPECTED, code: "" }, "No authorization code received"],
  ])("refuses %j", async (payload, text) => {
    const wait = waitForOAuthCallback(EXPECTED, "radevodad-mbox");
    await settle();
    shell.emit("oauth-callback", payload);
    await expect(wait).rejects.toThrow(text);
    expect(shell.listeners()).toEqual([]);
  });

  it("accepts an escaped colon and a missing app, and hears only the first event", async () => {
    const wait = waitForOAuthCallback(EXPECTED, "radevodad-mbox");
    await settle();
    shell.emit("oauth-callback", { state: EXPECTED.replace(":", "%3A"), code: "the-code" });
    shell.emit("oauth-callback", { error: "late" });
    await expect(wait).resolves.toBe("the-code");
  });

  it("ends on the signal, and after five minutes", async () => {
    const controller = new AbortController();
    const cancelled = waitForOAuthCallback(EXPECTED, "radevodad-mbox", controller.signal);
    await settle();
    controller.abort();
    await expect(cancelled).rejects.toThrow("Authentication cancelled by user.");
    expect(shell.listeners()).toEqual([]);

    vi.useFakeTimers();
    const timed = waitForOAuthCallback(EXPECTED, "radevodad-mbox");
    const seen = expect(timed).rejects.toThrow("OAuth callback timeout (5 minutes)");
    await vi.advanceTimersByTimeAsync(299_999);
    expect(shell.listeners()).toEqual(["oauth-callback"]);
    await vi.advanceTimersByTimeAsync(1);
    await seen;
  });
});

describe("signInWithOAuth", () => {
  const answerCallback = async () => {
    for (let i = 0; i < 20 && opened.length === 0; i++) await settle();
    const state = new URL(opened[0]).searchParams.get("state")!;
    await settle();
    shell.emit("oauth-callback", { state, code: "the-code", app: "radevodad-mbox", success: true });
  };

  it("exchanges the code with its verifier and keeps the tokens as protected saved credentials", async () => {
    let exchange: Record<string, unknown> = {};
    const base = shell.handle;
    shell.handle = (name, args) => {
      if (name === "exchange_oauth2_token") {
        exchange = args;
        return { access_token: "at", refresh_token: "rt", expires_in: 3599, id_token: jwt({ email: "ü~~~>?@example.com" }) };
      }
      return base(name, args);
    };
    const now = Date.now();
    const signing = signInWithOAuth("gmail", CONFIG);
    await answerCallback();
    const result = await signing;
    expect(result).toEqual({ provider: "gmail", email: "ü~~~>?@example.com", access_token: "at", refresh_token: "rt", expires_in: 3599 });
    const challenge = new URL(opened[0]).searchParams.get("code_challenge");
    expect(createHash("sha256").update(String(exchange.codeVerifier)).digest("base64url")).toBe(challenge);
    expect(exchange).toMatchObject({ code: "the-code", clientId: "cid", clientSecret: "csecret", tokenEndpoint: "https://auth.example/token" });
    const stored = JSON.parse(localStorage.getItem("auth:gmail")!);
    expect(stored.access_token).toEqual({ $protected: "p(at)" });
    expect(stored.client_secret).toEqual({ $protected: "p(csecret)" });
    expect(stored.expiry).toBeGreaterThanOrEqual(now + 3_599_000);
    expect(stored.expiry).toBeLessThan(now + 3_599_000 + 5000);
  });

  it.each([
    ["Token exchange failed: invalid_grant: expired", "Token exchange failed: invalid_grant: expired"],
    ["Failed to execute backend: gone", "Token exchange failed: Failed to execute backend: gone"],
  ])("passes the exchange's rejection %s on with one prefix", async (rejection, text) => {
    const base = shell.handle;
    shell.handle = (name, args) => (name === "exchange_oauth2_token" ? Promise.reject(rejection) : base(name, args));
    const signing = signInWithOAuth("gmail", CONFIG);
    await answerCallback();
    await expect(signing).rejects.toThrow(text);
    expect(localStorage.getItem("auth:gmail")).toBeNull();
  });

  it("stores nothing without an access token and opens nothing once cancelled", async () => {
    const base = shell.handle;
    shell.handle = (name, args) => (name === "exchange_oauth2_token" ? { expires_in: "3599" } : base(name, args));
    const signing = signInWithOAuth("office365", CONFIG);
    await answerCallback();
    expect(await signing).toMatchObject({ access_token: "", email: "" });
    expect(localStorage.getItem("auth:office365")).toBeNull();

    const controller = new AbortController();
    controller.abort();
    opened = [];
    await expect(signInWithOAuth("gmail", CONFIG, controller.signal)).rejects.toThrow("Authentication cancelled by user.");
    expect(opened).toEqual([]);
  });
});

describe("validateSavedToken", () => {
  const save = (record: object) => localStorage.setItem("auth:gmail", JSON.stringify(record));
  const refreshable = { access_token: "old", refresh_token: "rt", client_id: "c", client_secret: "s", token_endpoint: "https://t" };

  it("refreshes within a minute of the expiry and stores the new token", async () => {
    let refreshes = 0;
    const base = shell.handle;
    shell.handle = (name, args) => {
      if (name === "refresh_oauth2_token") {
        refreshes++;
        return { access_token: "new" };
      }
      return base(name, args);
    };
    save({ ...refreshable, expiry: Date.now() + 61_000 });
    expect(await validateSavedToken("gmail")).toBe(true);
    expect(refreshes).toBe(0);
    const past = Date.now() + 59_000;
    save({ ...refreshable, expiry: past });
    expect(await validateSavedToken("gmail")).toBe(true);
    expect(refreshes).toBe(1);
    const stored = JSON.parse(localStorage.getItem("auth:gmail")!);
    expect(stored.access_token).toEqual({ $protected: "p(new)" });
    expect(stored.expiry).toBe(past);
  });

  it("answers false without a refresh token and changes nothing", async () => {
    const record = { access_token: "old", expiry: Date.now() - 1000 };
    save(record);
    expect(await validateSavedToken("gmail")).toBe(false);
    expect(JSON.parse(localStorage.getItem("auth:gmail")!)).toEqual(record);
    expect(await validateSavedToken("office365")).toBe(false);
  });
});

describe("provider settings", () => {
  const FILE = {
    google: {
      clientId: "file-id",
      clientSecret: "file-secret",
      redirectUri: "radevodad-mbox://oauth-callback",
      tokenEndpoint: "https://127.0.0.1:9/token",
    },
    microsoft: { clientId: "ms-id" },
  };

  it.each([
    ["gmail", {}],
    ["office365", {}],
    // A client without the address to come back to is no configuration either.
    ["office365", FILE],
  ])("a sign-in to %s with settings %j opens no page and says it is not configured", async (provider, file) => {
    const base = shell.handle;
    shell.handle = (name, args) => (name === "oauth_provider_settings" ? file : base(name, args));
    await expect(signInWithOAuth(provider)).rejects.toBeInstanceOf(SignInNotConfiguredError);
    expect(opened).toEqual([]);
    expect(shell.log.filter((s) => s.kind === "invoke").map((s) => s.name)).toEqual(["oauth_provider_settings"]);
  });

  it.each(["gmail", "office365"])("a signal raised before the first sign-in to %s fails it and invokes nothing", async (provider) => {
    const base = shell.handle;
    shell.handle = (name, args) => (name === "oauth_provider_settings" ? FILE : base(name, args));
    const controller = new AbortController();
    controller.abort();
    await expect(signInWithOAuth(provider, null, controller.signal)).rejects.toThrow("Authentication cancelled by user.");
    expect(opened).toEqual([]);
    expect(shell.log.filter((s) => s.kind === "invoke")).toEqual([]);
  });

  it("takes the program's settings file over the build's, asking the program once", async () => {
    const base = shell.handle;
    shell.handle = (name, args) => (name === "oauth_provider_settings" ? FILE : base(name, args));
    const controller = new AbortController();
    const signing = signInWithOAuth("gmail", null, controller.signal);
    for (let i = 0; i < 20 && opened.length === 0; i++) await settle();
    const url = new URL(opened[0]);
    expect(url.origin + url.pathname).toBe("https://accounts.google.com/o/oauth2/v2/auth");
    expect(url.searchParams.get("client_id")).toBe("file-id");
    expect(url.searchParams.get("redirect_uri")).toBe("radevodad-mbox://oauth-callback");
    expect(getOAuthConfig("gmail")).toMatchObject({ clientSecret: "file-secret", tokenEndpoint: "https://127.0.0.1:9/token" });
    controller.abort();
    await expect(signing).rejects.toThrow("Authentication cancelled by user.");
    await expect(signInWithOAuth("office365")).rejects.toBeInstanceOf(SignInNotConfiguredError);
    expect(shell.log.filter((s) => s.kind === "invoke" && s.name === "oauth_provider_settings")).toHaveLength(1);
  });
});
