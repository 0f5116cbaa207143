// Which mail platforms the e-mail tab can send to; information only.
import { X } from "lucide-react";
import { MAKER } from "../../../components/maker";
import { fillPlaceholders } from "../../../i18n";

// Category keys of conversion_screen; the entries are product names.
const CATEGORIES: [string, string[]][] = [
  ["Primary Services", ["Google Gmail (Google Mail)", "Microsoft Outlook / Hotmail / Live", "Microsoft Office 365 / Microsoft 365"]],
  ["Cloud Platforms", ["Yahoo Mail", "Apple iCloud Mail", "AOL Mail", "Zoho Mail (including EU)", "GMX Mail", "Mail.com", "Yandex Mail", "Fastmail", "Mail.ru"]],
  ["Hosting & Business", ["IONOS", "Rackspace Email", "Bluehost", "HostGator", "GoDaddy Workspace", "DreamHost", "Namecheap"]],
  ["Enterprise & Local", ["Dovecot", "Cyrus IMAP", "hMailServer (Windows)", "Zimbra Mail Server", "Kerio Connect", "Roundcube Webmail"]],
];

export function SupportedServicesModal({ open, onClose }: { open: boolean; onClose: () => void }) {
  if (!open) return null;
  return (
    <div className="fixed inset-0 z-[60] flex items-center justify-center px-4" data-testid="supported-services">
      <div className="absolute inset-0 bg-black/50 backdrop-blur-[4px]" onClick={onClose} data-testid="supported-backdrop" />
      <div className="relative flex max-h-[90vh] w-full max-w-3xl flex-col rounded-2xl border border-gray-200 bg-white/95 shadow-2xl dark:border-gray-700 dark:bg-gray-800/95">
        <div className="flex items-start justify-between px-6 py-4">
          <div>
            <h3 className="text-lg font-semibold text-gray-900 dark:text-gray-100">Supported Services</h3>
            <p className="text-xs text-gray-500 dark:text-gray-400">Compatible email platforms and services for MBOX import</p>
          </div>
          <button type="button" onClick={onClose} className="text-gray-400 hover:text-gray-600 dark:hover:text-gray-200" title="Close">
            <X className="h-5 w-5" />
          </button>
        </div>
        <div className="min-h-0 flex-1 overflow-y-auto px-6 pb-4">
          <div className="grid grid-cols-1 gap-x-12 gap-y-10 md:grid-cols-2">
            {CATEGORIES.map(([name, entries]) => (
              <div key={name}>
                <h4 className="mb-2 text-xs font-bold uppercase tracking-wide text-gray-500 dark:text-gray-400">{name}</h4>
                {entries.map((e) => (
                  <p key={e} className="flex items-center gap-2 py-0.5 text-sm text-gray-800 dark:text-gray-200">
                    <span className="h-1.5 w-1.5 rounded-full bg-blue-500" />
                    {e}
                  </p>
                ))}
              </div>
            ))}
          </div>
          <div className="mt-8 rounded-lg bg-gray-100 p-4 text-sm text-gray-700 dark:bg-gray-900 dark:text-gray-300">
            <strong>Note:</strong> Our migration engine is built on standard IMAP protocols. If your email service supports{" "}
            <strong>IMAP configuration</strong>
            , it is compatible with this software regardless of whether it's listed above.
          </div>
          <p className="mt-4 border-t border-gray-200 pt-3 text-xs text-gray-500 dark:border-gray-700 dark:text-gray-400">
            {fillPlaceholders("Product names are trademarks of their respective owners and are listed only to describe compatibility; {company} is not affiliated with them.", { company: MAKER.companyName })}
          </p>
        </div>
        <div className="flex justify-end rounded-b-2xl bg-gray-50 px-6 py-3 dark:bg-gray-900/50">
          <button type="button" onClick={onClose} className="rounded-md bg-blue-600 px-5 py-2 text-sm font-medium text-white shadow-lg shadow-blue-500/30 hover:bg-blue-700 active:scale-95" data-testid="supported-got-it">
            Got it
          </button>
        </div>
      </div>
    </div>
  );
}
