// The maker's identity and pages, shown in the dialogs and opened in the system browser.
export const MAKER = {
  companyName: "TamloSoft",
  tagline: "Smart tools for your mail data",
  supportEmail: "support@tamlosoft.com",
  blogUrl: "https://www.tamlosoft.com/blog",
  supportUrl: "https://www.tamlosoft.com/support",
  websiteUrl: "https://www.tamlosoft.com",
  copyright: "© 2026 TamloSoft. All rights reserved.",
  userGuideUrl: "https://www.tamlosoft.com/guides/mbox-converter",
  privacyPolicyUrl: "https://www.tamlosoft.com/privacy-policy",
  productPageUrl: "https://www.tamlosoft.com/mbox-converter",
} as const;

export const PRODUCT_NAME = "RadevOdad ZERU Rerevevav";
