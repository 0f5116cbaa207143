// The e-mail tab's right column: the account form of the chosen service or, once it is
// authenticated, the send settings; then the send controls, its progress and results.
import { AlertCircle, CheckCircle, Loader2, LogIn, LogOut, RotateCw, Send, Server, Shield, XCircle } from "lucide-react";
import { DateField } from "../../../components/DateField";
import { useRevealWhen } from "../../../components/reveal";
import { fillPlaceholders, useLanguage } from "../../../i18n";
import { useApp } from "../../../state";
import { Divider, GuideLink, HoverCard, Label, SecretField, SignInButton, TextField } from "./fields";
import { DESTINATION_FOLDERS, GUIDE_LINKS } from "./services";
import type { EmailExport, SendSummary } from "./useEmailExport";
import { countOf } from "./useSendRun";

interface Props {
  email: EmailExport;
  readyCount: number;
  openImapPresets: () => void;
  openSupportedServices: () => void;
  resetExportState: () => void;
}

// Drawn here: the native radio of the dark theme looks chosen when it is not.
const RADIO =
  "h-4 w-4 shrink-0 cursor-pointer appearance-none rounded-full border border-gray-400 bg-white checked:border-[5px] checked:border-blue-600 disabled:cursor-not-allowed dark:border-gray-500 dark:bg-gray-800 dark:checked:border-blue-500";
const primary =
  "inline-flex items-center gap-2 rounded-md bg-blue-600 px-4 py-2 text-sm font-medium text-white hover:bg-blue-700 disabled:cursor-not-allowed disabled:opacity-50";
const secondary =
  "inline-flex items-center gap-2 rounded-md border border-gray-300 bg-white px-4 py-2 text-sm font-medium text-gray-700 hover:bg-gray-50 disabled:cursor-not-allowed disabled:opacity-50 dark:border-gray-600 dark:bg-gray-800 dark:text-gray-200 dark:hover:bg-gray-700";

export function ExportToEmailPanel({ email, readyCount, openImapPresets, openSupportedServices, resetExportState }: Props) {
  const { t } = useLanguage();
  const service = email.selectedService;
  const authed = email.isAuthenticated;
  return (
    <div className="flex flex-col gap-4" data-testid="email-panel">
      <h2 className="text-base font-semibold text-gray-900 dark:text-gray-100">Send Settings</h2>
      {email.credentialsNotice !== null && (
        <div className="rounded-md border border-amber-200 bg-amber-50 p-3 text-sm text-amber-800 dark:border-amber-800 dark:bg-amber-900/30 dark:text-amber-200" data-testid="credentials-notice">
          {email.credentialsNotice}
        </div>
      )}
      {authed ? (
        <AuthenticatedView email={email} />
      ) : (
        <div className="flex flex-col gap-3">
          {service === "office365" && <Office365Form email={email} />}
          {service === "gmail" && <GmailForm email={email} />}
          {service === "imap" && <ImapForm email={email} openImapPresets={openImapPresets} />}
          {service === "thunderbird" && <ThunderbirdForm email={email} />}
          {email.signInNotice !== null && (
            <div className="rounded-md border border-amber-200 bg-amber-50 p-3 text-sm text-amber-800 dark:border-amber-800 dark:bg-amber-900/30 dark:text-amber-200" data-testid="signin-notice">
              {email.signInNotice}
            </div>
          )}
          {email.authError !== null && (
            <div className="flex items-start gap-2 rounded-md border border-red-200 bg-red-50 p-3 text-sm text-red-700 dark:border-red-800 dark:bg-red-900/30 dark:text-red-300" data-testid="auth-error">
              <AlertCircle className="mt-0.5 h-4 w-4 shrink-0" />
              <span>
                {t("conversion_screen.auth_error")} - {email.authError}
              </span>
            </div>
          )}
          {service !== "thunderbird" && (
            <div className="flex items-center justify-between gap-4">
              <div className="text-xs text-gray-600 dark:text-gray-400">
                {service === "imap" && (
                  <>
                    <strong>Important Note:</strong> This software allows you to import MBOX files directly into popular email services and platforms, including enterprise and self-hosted environments.{" "}
                    <button type="button" className="text-blue-600 hover:underline dark:text-blue-400" onClick={openSupportedServices} data-testid="open-supported-services">
                      Supported Services
                    </button>
                  </>
                )}
              </div>
              <div className="flex shrink-0 gap-2">
                {email.isAuthenticating && (
                  <button type="button" className={secondary} onClick={email.cancelAuthentication} data-testid="auth-cancel">
                    {t("conversion_screen.button_cancel")}
                  </button>
                )}
                <button type="button" className={primary} disabled={email.isAuthenticating} onClick={() => void email.authenticate()} data-testid="authenticate">
                  {email.isAuthenticating ? <Loader2 className="h-4 w-4 animate-spin" /> : <LogIn className="h-4 w-4" />}
                  {email.isAuthenticating ? t("conversion_screen.authenticating") : t("conversion_screen.authenticate")}
                </button>
              </div>
            </div>
          )}
        </div>
      )}
      <SendControls email={email} readyCount={readyCount} resetExportState={resetExportState} />
    </div>
  );
}

function Heading({ icon, title, children }: { icon: React.ReactNode; title: string; children?: React.ReactNode }) {
  return (
    <div className="flex items-center gap-2">
      {icon}
      <h3 className="text-sm font-semibold text-gray-900 dark:text-gray-100">{title}</h3>
      {children}
    </div>
  );
}

function Office365Form({ email }: { email: EmailExport }) {
  const { t } = useLanguage();
  const f = email.form;
  const secret = { shown: email.showSecrets, onToggle: () => email.setShowSecrets(!email.showSecrets) };
  return (
    <div className="flex flex-col gap-3" data-testid="form-office365">
      <Heading icon={<Shield className="h-4 w-4 text-blue-600" />} title="Office 365">
        <HoverCard
          items={[
            ["Modern Auth", "Standard secure Microsoft connection. Recommended for Outlook/365 accounts."],
            ["Enterprise App", "Custom Azure AD setup. Use this if your IT policy requires a specific Client ID."],
          ]}
        />
      </Heading>
      <SignInButton icon="/icon/microsoft.svg" label="Sign in with Microsoft" busy={email.isAuthenticating} busyLabel={t("conversion_screen.authenticating")} onClick={() => void email.signIn("office365")} testId="signin-microsoft" />
      <Divider />
      <div>
        <Label right={<GuideLink href={GUIDE_LINKS.azureApp}>Guides to Login</GuideLink>}>Tenant ID</Label>
        <TextField value={f.tenantId} onChange={(v) => email.updateForm({ tenantId: v })} placeholder="Azure Directory (tenant) ID" />
      </div>
      <div>
        <Label>Client ID</Label>
        <TextField value={f.clientId} onChange={(v) => email.updateForm({ clientId: v })} placeholder="Application (client) ID" />
      </div>
      <div>
        <Label>Client Secret</Label>
        <SecretField value={f.clientSecret} onChange={(v) => email.updateForm({ clientSecret: v })} placeholder="Application secret" {...secret} />
      </div>
      <div>
        <Label>User Email</Label>
        <TextField type="email" icon="mail" value={f.username} onChange={(v) => email.updateForm({ username: v })} placeholder="user@company.com" />
      </div>
    </div>
  );
}

function GmailForm({ email }: { email: EmailExport }) {
  const { t } = useLanguage();
  const f = email.form;
  const secret = { shown: email.showSecrets, onToggle: () => email.setShowSecrets(!email.showSecrets), lock: true };
  return (
    <div className="flex flex-col gap-3" data-testid="form-gmail">
      <Heading icon={<Shield className="h-4 w-4 text-blue-600" />} title={t("conversion_screen.gmail_auth")}>
        <GuideLink href={GUIDE_LINKS.gmailUnverified}>(Unverified App?)</GuideLink>
        <HoverCard
          items={[
            ["Modern Auth / OAuth2", "Highly secure & recommended. Uses tokens instead of your main password."],
            ["Regular Auth", "Connect via traditional protocols using a unique 16-character \"App Password\"."],
          ]}
        />
      </Heading>
      <SignInButton icon="/icon/google.svg" label="Sign in with Google" busy={email.isAuthenticating} busyLabel={t("conversion_screen.authenticating")} onClick={() => void email.signIn("gmail")} testId="signin-google" />
      <Divider />
      <div className="flex flex-wrap items-center gap-4 text-sm text-gray-800 dark:text-gray-200">
        <label className="flex items-center gap-2">
          <input type="radio" className={RADIO} checked={!f.useOAuth} onChange={() => email.updateForm({ useOAuth: false })} />
          {t("conversion_screen.use_app_password")}
        </label>
        <label className="flex items-center gap-2">
          <input type="radio" className={RADIO} checked={f.useOAuth} onChange={() => email.updateForm({ useOAuth: true })} />
          {t("conversion_screen.use_oauth2")}
        </label>
        <GuideLink href={GUIDE_LINKS.gmailAppPassword}>Guides to Login</GuideLink>
      </div>
      <div>
        <Label>{t("conversion_screen.gmail_address")}</Label>
        <TextField type="email" icon="mail" value={f.username} onChange={(v) => email.updateForm({ username: v })} placeholder="you@gmail.com" />
      </div>
      {f.useOAuth ? (
        <>
          <div>
            <Label>{t("conversion_screen.oauth2_token")}</Label>
            <SecretField value={f.oauthToken} onChange={(v) => email.updateForm({ oauthToken: v })} placeholder={t("conversion_screen.oauth2_placeholder")} {...secret} />
          </div>
          <div>
            <Label>{t("conversion_screen.refresh_token")}</Label>
            <SecretField value={f.refreshToken} onChange={(v) => email.updateForm({ refreshToken: v })} placeholder={t("conversion_screen.refresh_token_placeholder")} {...secret} />
          </div>
        </>
      ) : (
        <div>
          <Label>{t("conversion_screen.app_password")}</Label>
          <SecretField value={f.password} onChange={(v) => email.updateForm({ password: v })} placeholder={t("conversion_screen.password_placeholder")} {...secret} />
        </div>
      )}
    </div>
  );
}

function ImapForm({ email, openImapPresets }: { email: EmailExport; openImapPresets: () => void }) {
  const { t } = useLanguage();
  const f = email.form;
  return (
    <div className="flex flex-col gap-3" data-testid="form-imap">
      <Heading icon={<Server className="h-4 w-4 text-blue-600" />} title={t("conversion_screen.imap_settings")}>
        <HoverCard
          items={[
            ["Direct Sync", "Universal protocol for cross-platform email synchronization and fetching."],
            ["Security (SSL/TLS)", "Encrypted channel ensures that both login details and emails remain private."],
          ]}
        />
        <span className="ml-auto">
          <GuideLink href={GUIDE_LINKS.imapSettings}>Guides to Login</GuideLink>
        </span>
      </Heading>
      <div>
        <Label>{t("conversion_screen.email_address")}</Label>
        <TextField type="email" icon="mail" testId="imap-username" value={f.username} onChange={(v) => email.updateForm({ username: v })} placeholder="you@example.com" />
      </div>
      <div>
        <Label>{t("conversion_screen.password")}</Label>
        <SecretField testId="imap-password" lock value={f.password} onChange={(v) => email.updateForm({ password: v })} placeholder="Password" shown={email.showSecrets} onToggle={() => email.setShowSecrets(!email.showSecrets)} />
      </div>
      <div className="flex items-end gap-3">
        <div className="w-2/3">
          <Label
            right={
              <button type="button" onClick={openImapPresets} data-testid="select-server" className="rounded border border-blue-200 px-2 py-0.5 text-[11px] font-medium text-blue-700 hover:bg-blue-50 dark:border-blue-800 dark:text-blue-300 dark:hover:bg-blue-900/30">
                Select Server
              </button>
            }
          >
            {t("conversion_screen.imap_server")}
          </Label>
          <TextField testId="imap-server" value={f.server} onChange={(v) => email.updateForm({ server: v })} placeholder="imap.example.com" />
        </div>
        <div className="w-1/3">
          <Label>{t("conversion_screen.port")}</Label>
          <TextField testId="imap-port" value={f.port} onChange={(v) => email.updateForm({ port: v })} placeholder="993" />
        </div>
      </div>
      <label className="flex items-center gap-2 text-sm text-gray-800 dark:text-gray-200">
        <input type="checkbox" data-testid="imap-ssl" checked={f.useSSL} onChange={(e) => email.updateForm({ useSSL: e.target.checked })} />
        {t("conversion_screen.use_ssl_tls")}
      </label>
    </div>
  );
}

function ThunderbirdForm({ email }: { email: EmailExport }) {
  return (
    <div className="flex flex-col gap-3" data-testid="form-thunderbird">
      <Heading icon={<img src="/icon/thunderbird.svg" alt="" className="h-5 w-5" />} title="Thunderbird Local Profile">
        <HoverCard
          items={[
            ["Desktop Access", "Directly extracts data from your local Thunderbird installation folder."],
            ["Zero Config", "Automatically detects your default profile. No passwords or internet required."],
          ]}
        />
      </Heading>
      <p className="text-sm text-gray-600 dark:text-gray-400">{"Emails will be imported directly into your local Thunderbird profile under \"Local Folders\"."}</p>
      <div>
        <button type="button" className={primary} disabled={email.isAuthenticating} onClick={() => void email.authenticate()} data-testid="detect-profile">
          {email.isAuthenticating && <Loader2 className="h-4 w-4 animate-spin" />}
          {email.isAuthenticating ? "Detecting Profile..." : "Detect Default Profile"}
        </button>
      </div>
    </div>
  );
}

function AuthenticatedView({ email }: { email: EmailExport }) {
  const { t } = useLanguage();
  const { exportSettings, updateExportSettings } = useApp();
  const filters = exportSettings.filters;
  const off = email.isSending;
  const setDate = (which: "start" | "end", value: string) =>
    updateExportSettings({ filters: { ...filters, dateRange: { ...filters.dateRange, [which]: value } } });
  const note = {
    gmail: t("conversion_screen.note_gmail_folder_support"),
    office365: t("conversion_screen.note_office365_folder_support"),
    imap: t("conversion_screen.note_imap_folder_support"),
    thunderbird: "",
  }[email.selectedService];
  return (
    <div className={`flex flex-col gap-4 ${off ? "opacity-50" : ""}`}>
      <div className="animate-pulse-short flex items-center justify-between gap-3 rounded-md border border-green-200 bg-green-50 p-3 dark:border-green-800 dark:bg-green-900/30" data-testid="authenticated">
        <span className="flex items-center gap-2 text-sm text-green-800 dark:text-green-300">
          <CheckCircle className="h-4 w-4" />
          {t("conversion_screen.authenticated_as").replace("{username}", email.form.username)}
        </span>
        <button
          type="button"
          disabled={off}
          onClick={email.signOut}
          data-testid="sign-out"
          className={`inline-flex items-center gap-1 text-sm font-medium ${off ? "cursor-not-allowed text-gray-400" : "text-red-600 hover:text-red-700 dark:text-red-400"}`}
        >
          <LogOut className="h-4 w-4" />
          Sign Out
        </button>
      </div>
      <div>
        <Label>{t("conversion_screen.destination_folder")}</Label>
        <div className="flex flex-wrap gap-2">
          {DESTINATION_FOLDERS.map((d) => (
            <button
              key={d}
              type="button"
              disabled={off}
              onClick={() => email.setDestinationChoice(d)}
              data-testid={`destination-${d}`}
              className={`rounded-md border px-3 py-1.5 text-sm ${
                email.destinationChoice === d
                  ? "border-blue-600 bg-blue-50 text-blue-700 dark:bg-blue-900/30 dark:text-blue-300"
                  : "border-gray-300 text-gray-700 hover:bg-gray-50 dark:border-gray-600 dark:text-gray-300 dark:hover:bg-gray-800"
              }`}
            >
              {t(`conversion_screen.folder_${d.toLowerCase()}`)}
            </button>
          ))}
        </div>
        {email.destinationChoice === "Custom" && (
          <div className="mt-2">
            <TextField testId="custom-folder" value={email.customFolderName} onChange={email.setCustomFolderName} placeholder={t("conversion_screen.custom_folder_placeholder")} />
          </div>
        )}
        {note && <p className="mt-2 text-xs text-gray-500 dark:text-gray-400">{note}</p>}
      </div>
      <div>
        <h4 className="mb-2 text-sm font-semibold text-gray-900 dark:text-gray-100">Send Filters</h4>
        {(
          [
            ["removeDuplicateMessages", t("conversion_screen.label_remove_duplicates")],
            ["sendWithoutAttachments", t("conversion_screen.label_send_no_attachments")],
          ] as const
        ).map(([key, label]) => (
          <label key={key} className="mb-1 flex items-center gap-2 text-sm text-gray-800 dark:text-gray-200">
            <input type="checkbox" disabled={off} checked={email.sendFilters[key]} onChange={(e) => email.setSendFilters({ ...email.sendFilters, [key]: e.target.checked })} />
            {label}
          </label>
        ))}
      </div>
      <div>
        <h4 className="mb-2 text-sm font-semibold text-gray-900 dark:text-gray-100">{t("conversion_screen.date_filters")}</h4>
        <div className="flex flex-wrap items-center gap-3 text-sm text-gray-700 dark:text-gray-300">
          {(["start", "end"] as const).map((which) => (
            <label key={which} className="flex items-center gap-2">
              {t(`conversion_screen.${which}`)}:
              <DateField
                className="w-40"
                testId={`send-date-${which}`}
                label={t(`conversion_screen.${which}`)}
                disabled={off}
                value={filters.dateRange[which] ?? ""}
                onChange={(v) => setDate(which, v)}
              />
            </label>
          ))}
        </div>
        <p className="mt-1 text-xs text-gray-500 dark:text-gray-400">{t("conversion_screen.leave_dates_empty")}</p>
      </div>
    </div>
  );
}

function SendControls({ email, readyCount, resetExportState }: { email: EmailExport; readyCount: number; resetExportState: () => void }) {
  const authed = email.isAuthenticated;
  const { sendSummary: summary, sendError: error, sendProgress: progress } = email;
  const width = progress.total > 0 ? Math.min(100, (progress.current / progress.total) * 100) : 0;
  const finished = authed && (summary !== null || error !== null);
  const outcome = useRevealWhen<HTMLDivElement>(finished);
  return (
    <div className="flex flex-col gap-4">
      <div className="flex flex-wrap justify-center gap-3">
        {!email.isSending && summary === null && error === null && authed && (
          <button type="button" className={primary} disabled={readyCount === 0 || email.sendRunActive} onClick={() => void email.sendAll()} data-testid="send-messages">
            <Send className="h-4 w-4" />
            Send Messages
          </button>
        )}
        {email.isSending && (
          <>
            {email.isSendPaused ? (
              <button type="button" className={primary} onClick={() => void email.resumeActiveSend()} data-testid="send-resume">
                <RotateCw className="h-4 w-4" />
                Resume
              </button>
            ) : (
              <button type="button" className="inline-flex items-center gap-2 rounded-md bg-yellow-500 px-4 py-2 text-sm font-medium text-white hover:bg-yellow-600" onClick={() => void email.pauseActiveSend()} data-testid="send-pause">
                <RotateCw className="h-4 w-4" />
                Pause
              </button>
            )}
            <button type="button" className="inline-flex items-center gap-2 rounded-md bg-red-600 px-4 py-2 text-sm font-medium text-white hover:bg-red-700" onClick={() => void email.stopSend()} data-testid="send-stop">
              <XCircle className="h-4 w-4" />
              Stop
            </button>
          </>
        )}
        {!email.isSending && authed && (
          <button type="button" className={secondary} disabled={email.sendRunActive} onClick={() => void email.resumeLastSend()} data-testid="resume-last-send">
            Resume Last Send
          </button>
        )}
        {authed && (summary !== null || error !== null) && (
          <button type="button" className={secondary} onClick={resetExportState} data-testid="send-more">
            Send More Files
          </button>
        )}
      </div>
      {email.isSending && (
        <div data-testid="send-progress">
          <div className="mb-1 flex justify-between text-sm text-gray-700 dark:text-gray-300">
            <span className="truncate" data-testid="send-progress-message">{progress.message}</span>
            <span className="shrink-0 tabular-nums" data-testid="send-progress-count">{`${progress.current} of ${progress.total}`}</span>
          </div>
          <div className="h-1.5 w-full overflow-hidden rounded-full bg-gray-200 dark:bg-gray-700">
            {progress.total === 0 ? (
              <div className="animate-progress-indeterminate h-1.5 rounded-full bg-blue-600" />
            ) : (
              <div className="h-1.5 rounded-full bg-blue-600 transition-all duration-300 ease-out" style={{ width: `${width}%` }} />
            )}
          </div>
        </div>
      )}
      {finished && (
        <div ref={outcome} className="flex flex-col gap-4">
          {summary !== null && <SummaryBox summary={summary} />}
          {error !== null && (
            <div className="flex items-start gap-2 rounded-md border border-red-200 bg-red-50 p-3 dark:border-red-800 dark:bg-red-900/30" data-testid="send-error">
              <XCircle className="mt-0.5 h-5 w-5 shrink-0 text-red-600 dark:text-red-400" />
              <div>
                <h4 className="text-sm font-semibold text-red-800 dark:text-red-300">Send Failed</h4>
                <p className="text-sm text-red-700 dark:text-red-300">{error}</p>
              </div>
            </div>
          )}
        </div>
      )}
    </div>
  );
}

// The engine's reply says Success false or lists errors when a message was refused; a
// resumed send shows that reply itself, a run of files holds one per file.
function replyRefused(reply: Record<string, unknown> | undefined): boolean {
  if (!reply) return false;
  const listed = (key: string) => Array.isArray(reply[key]) && (reply[key] as unknown[]).length > 0;
  return reply.Success === false || reply.success === false || listed("Errors") || listed("errors");
}

function refusedMessages(summary: SendSummary): boolean {
  return replyRefused(summary) || (summary.ProcessedFiles ?? []).some((row) => row.success && replyRefused(row.result as Record<string, unknown>));
}

export function SummaryBox({ summary }: { summary: SendSummary }) {
  const { number } = useLanguage();
  const already = typeof summary.AlreadyInFolderCount === "number" ? summary.AlreadyInFolderCount : 0;
  const cancelled = Boolean(summary.Cancelled);
  const files = summary.ProcessedFiles ?? [];
  const errors = Array.isArray(summary.Errors) ? summary.Errors : [];
  const failed = !cancelled && (Boolean(summary.Failed) || refusedMessages(summary));
  // Success is only claimed for a run that neither stopped nor failed, nor had a message refused.
  const tone = cancelled
    ? "border-yellow-200 bg-yellow-50 dark:border-yellow-800 dark:bg-yellow-900/30"
    : failed
      ? "border-red-200 bg-red-50 dark:border-red-800 dark:bg-red-900/30"
      : "border-green-200 bg-green-50 dark:border-green-800 dark:bg-green-900/30";
  const heading = cancelled ? "Send Cancelled - Partial Results" : failed ? "Send Failed - Partial Results" : "Messages Sent Successfully";
  return (
    <div className={`rounded-md border p-4 ${tone}`} data-testid="send-summary">
      <div className="mb-2 flex items-center gap-2">
        {cancelled || failed ? (
          <AlertCircle className={`h-5 w-5 ${cancelled ? "text-yellow-600" : "text-red-600"}`} />
        ) : (
          <CheckCircle className="h-5 w-5 text-green-600" />
        )}
        <h4 className="text-sm font-semibold text-gray-900 dark:text-gray-100" data-testid="send-summary-heading">
          {heading}
        </h4>
      </div>
      <div className="grid grid-cols-2 gap-2 text-sm text-gray-700 dark:text-gray-300">
        <span>
          {"Total Messages Processed"}: <strong data-testid="summary-total">{number(countOf(summary, "TotalCount", "totalCount"))}</strong>
        </span>
        <span>
          {"Messages Sent"}: <strong data-testid="summary-sent">{number(countOf(summary, "SentCount", "sentCount"))}</strong>
        </span>
        {already > 0 && (
          <span data-testid="summary-already">{fillPlaceholders("{count} already in the folder", { count: number(already) })}</span>
        )}
      </div>
      {files.length > 0 && (
        <div className="mt-3">
          <p className="mb-1 text-xs font-semibold text-gray-700 dark:text-gray-300">{fillPlaceholders("Processed Files ({count}):", { count: number(files.length) })}</p>
          <div className="max-h-32 overflow-y-auto">
            {files.map((row, i) => (
              <div key={i} className="flex items-center gap-2 py-0.5 text-xs">
                {row.success ? <CheckCircle className="h-3.5 w-3.5 shrink-0 text-green-600" /> : <XCircle className="h-3.5 w-3.5 shrink-0 text-red-600" />}
                <span className="min-w-0 flex-1 truncate text-gray-800 dark:text-gray-200" title={row.fileName}>
                  {row.fileName}
                </span>
                {row.success ? (
                  <span className="text-green-700 dark:text-green-400">
                    {number(row.sentCount)}/{number(row.totalCount)}
                  </span>
                ) : (
                  <span className="text-red-600 dark:text-red-400">Failed</span>
                )}
              </div>
            ))}
          </div>
        </div>
      )}
      {errors.length > 0 && (
        <div className="mt-3">
          <p className="mb-1 text-xs font-semibold text-gray-700 dark:text-gray-300">{fillPlaceholders("Errors ({count}):", { count: number(errors.length) })}</p>
          <ul className="max-h-16 list-disc overflow-y-auto pl-5 text-xs text-red-700 dark:text-red-300">
            {errors.slice(0, 3).map((e, i) => (
              <li key={i}>{e}</li>
            ))}
            {errors.length > 3 && <li>{fillPlaceholders("...and {count} more errors", { count: number(errors.length - 3) })}</li>}
          </ul>
        </div>
      )}
    </div>
  );
}
