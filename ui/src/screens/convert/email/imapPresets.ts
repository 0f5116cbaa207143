// Well-known IMAP servers offered by the "Select Server" dialog. Data only: hosts change
// here without touching the dialog.
export interface ImapPreset {
  provider: string;
  host: string;
  port: string;
  encryption: "SSL/TLS" | "STARTTLS";
  note: string;
}

const ssl = (provider: string, host: string, note: string): ImapPreset => ({ provider, host, port: "993", encryption: "SSL/TLS", note });

export const IMAP_SERVER_PRESETS: ImapPreset[] = [
  ssl("Gmail (Google Mail)", "imap.gmail.com", "Requires App Password or OAuth2"),
  ssl("Outlook / Hotmail / Live", "outlook.office365.com", "Works for Outlook.com & Hotmail.com"),
  ssl("Office 365 / Microsoft 365", "outlook.office365.com", "OAuth2 or Modern Auth recommended"),
  ssl("Yahoo Mail", "imap.mail.yahoo.com", "App Password required"),
  ssl("iCloud Mail", "imap.mail.me.com", "App-specific password needed"),
  ssl("AOL Mail", "imap.aol.com", "Requires App Password"),
  ssl("Zoho Mail", "imap.zoho.in", "App Password for 2FA users"),
  { provider: "ProtonMail (via Bridge)", host: "127.0.0.1", port: "1143", encryption: "STARTTLS", note: "Needs ProtonMail Bridge App" },
  ssl("GMX Mail", "imap.gmx.com", "Standard login"),
  ssl("Mail.com", "imap.mail.com", "Same as GMX (parent company)"),
  ssl("Yandex Mail", "imap.yandex.com", "OAuth or App Password"),
  ssl("Fastmail", "imap.fastmail.com", "App password recommended"),
  { provider: "Tutanota (via Bridge)", host: "127.0.0.1", port: "1143", encryption: "STARTTLS", note: "Bridge required" },
  ssl("Mail.ru", "imap.mail.ru", "Supports OAuth or App Password"),
  ssl("1&1 IONOS", "imap.ionos.com", "Business email service"),
  ssl("Rackspace Email", "secure.emailsrvr.com", "Used by many hosted domains"),
  ssl("Bluehost", "mail.yourdomain.example", "Replace with the actual domain"),
  ssl("HostGator", "mail.yourdomain.example", "Domain-based IMAP"),
  ssl("GoDaddy (Workspace Email)", "imap.secureserver.net", "For legacy GoDaddy mail"),
  ssl("DreamHost", "imap.dreamhost.com", "Custom domain supported"),
  ssl("Namecheap Private Email", "mail.privateemail.com", "Works with hosted domains"),
  ssl("Zoho EU", "imap.zoho.eu", "For EU region users"),
  ssl("Dovecot (Self-Hosted)", "mail.yourdomain.example", "Common open-source IMAP server"),
  ssl("Cyrus IMAP (Self-Hosted)", "imap.yourdomain.example", "Enterprise-level open-source server"),
  ssl("hMailServer (Windows)", "mail.yourdomain.example", "Used for internal or on-prem setups"),
  ssl("Zimbra Mail Server", "mail.yourdomain.example", "Supports both IMAP & EWS"),
  ssl("Kerio Connect", "mail.yourdomain.example", "Used by SMEs for groupware mail"),
  ssl("Roundcube (Webmail client)", "mail.yourdomain.example", "Not a server, but a client front-end"),
];

export function filterPresets(search: string): ImapPreset[] {
  const s = search.toLowerCase();
  return IMAP_SERVER_PRESETS.filter((p) => p.provider.toLowerCase().includes(s) || p.host.toLowerCase().includes(s));
}

// STARTTLS counts as encrypted too.
export const presetUsesSsl = (p: ImapPreset) => p.encryption.includes("SSL") || p.encryption.includes("TLS");
