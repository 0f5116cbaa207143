import { MAKER } from "../../../components/maker";

// The mail services of the e-mail tab, the account form they share and the send settings.
export type ServiceId = "gmail" | "office365" | "thunderbird" | "imap";

export interface EmailService {
  id: ServiceId;
  name: string;
  description: string;
  iconPath: string;
}

export const EMAIL_SERVICES: EmailService[] = [
  { id: "gmail", name: "Gmail", description: "Send via Gmail IMAP", iconPath: "/icon/gmail.svg" },
  { id: "office365", name: "Office 365", description: "Send via Office 365 Graph API", iconPath: "/icon/office365.svg" },
  { id: "thunderbird", name: "Thunderbird", description: "Send to local Thunderbird profile", iconPath: "/icon/thunderbird.svg" },
  { id: "imap", name: "IMAP Server", description: "Send via custom IMAP server", iconPath: "/icon/imap.svg" },
];

export interface CredentialForm {
  username: string;
  password: string;
  server: string;
  port: string;
  useSSL: boolean;
  tenantId: string;
  clientId: string;
  clientSecret: string;
  useOAuth: boolean;
  oauthToken: string;
  refreshToken: string;
}

export const EMPTY_FORM: CredentialForm = {
  username: "",
  password: "",
  server: "",
  port: "",
  useSSL: true,
  tenantId: "",
  clientId: "",
  clientSecret: "",
  useOAuth: false,
  oauthToken: "",
  refreshToken: "",
};

// The marker token of an Office 365 enterprise application: the engine signs in with the
// application's client credentials instead of a user's token.
export const ENTERPRISE_TOKEN = "ecgljb_vsdhwwenuqm_jssy";

export const DESTINATION_FOLDERS = ["Inbox", "Sent", "Drafts", "Archive", "Custom"] as const;
export type DestinationChoice = (typeof DESTINATION_FOLDERS)[number];

export function destinationOf(choice: DestinationChoice, customName: string): string {
  return choice === "Custom" ? customName.trim() : choice;
}

export interface SendFilters {
  removeDuplicateMessages: boolean;
  sendWithoutAttachments: boolean;
  organizeByDataType: boolean;
  preserveFolderStructure: boolean;
}

export const DEFAULT_SEND_FILTERS: SendFilters = {
  removeDuplicateMessages: false,
  sendWithoutAttachments: false,
  organizeByDataType: false,
  preserveFolderStructure: false,
};

// Pages of the maker's site behind the guide links.
export const GUIDE_LINKS = {
  azureApp: `${MAKER.websiteUrl}/guides/office365-azure-app`,
  gmailUnverified: `${MAKER.websiteUrl}/guides/gmail-unverified-app`,
  gmailAppPassword: `${MAKER.websiteUrl}/guides/gmail-app-password`,
  imapSettings: `${MAKER.websiteUrl}/guides/imap-settings`,
};
