// "Select IMAP Server": fills the IMAP form's server, port and encryption from a preset.
import { Search, X } from "lucide-react";
import { useLanguage } from "../../../i18n";
import { filterPresets, type ImapPreset } from "./imapPresets";

interface Props {
  open: boolean;
  search: string;
  onSearch: (text: string) => void;
  onClose: () => void;
  onChoose: (preset: ImapPreset) => void;
}

export function ImapServerModal({ open, search, onSearch, onClose, onChoose }: Props) {
  const { t } = useLanguage();
  if (!open) return null;
  const rows = filterPresets(search);
  return (
    <div className="fixed inset-0 z-50 flex items-center justify-center p-4" data-testid="imap-modal">
      <div className="absolute inset-0 bg-gray-500/75 dark:bg-gray-900/80" onClick={onClose} data-testid="imap-modal-backdrop" />
      <div className="relative flex max-h-[85vh] w-full max-w-3xl flex-col rounded-lg border border-gray-200 bg-white shadow-xl dark:border-gray-700 dark:bg-gray-800">
        <div className="flex items-center justify-between border-b border-gray-200 px-4 py-3 dark:border-gray-700">
          <h3 className="text-base font-semibold text-gray-900 dark:text-gray-100">Select IMAP Server</h3>
          <button type="button" onClick={onClose} className="text-gray-400 hover:text-gray-600 dark:hover:text-gray-200" data-testid="imap-modal-close" title="Close">
            <X className="h-5 w-5" />
          </button>
        </div>
        <div className="px-4 py-3">
          <div className="relative">
            <Search className="pointer-events-none absolute left-2.5 top-2.5 h-4 w-4 text-gray-400" />
            <input
              autoFocus
              value={search}
              onChange={(e) => onSearch(e.target.value)}
              placeholder="Search servers by name or host..."
              data-testid="imap-search"
              className="w-full rounded-md border border-gray-300 bg-white py-2 pl-8 pr-3 text-sm text-gray-900 focus:border-blue-500 focus:outline-none dark:border-gray-600 dark:bg-gray-900 dark:text-gray-100"
            />
          </div>
        </div>
        <div className="min-h-0 flex-1 overflow-y-auto px-4">
          <table className="w-full text-[11px] text-gray-800 dark:text-gray-200">
            <thead className="sticky top-0 bg-gray-50 text-left text-gray-600 dark:bg-gray-900 dark:text-gray-400">
              <tr>
                <th className="px-2 py-2 font-semibold">Provider</th>
                <th className="px-2 py-2 font-semibold">Host</th>
                <th className="px-2 py-2 font-semibold">{t("conversion_screen.port")}</th>
                <th className="px-2 py-2 font-semibold">Security</th>
                <th className="px-2 py-2 text-right font-semibold">Action</th>
              </tr>
            </thead>
            <tbody>
              {rows.map((p) => (
                <tr key={p.provider} className="border-t border-gray-100 hover:bg-blue-50 dark:border-gray-700 dark:hover:bg-gray-700" data-testid="imap-preset">
                  <td className="px-2 py-1.5">
                    <span className="block font-bold">{p.provider}</span>
                    <span className="block text-[9px] text-gray-500 dark:text-gray-400">{p.note}</span>
                  </td>
                  <td className="px-2 py-1.5 font-mono">{p.host}</td>
                  <td className="px-2 py-1.5">{p.port}</td>
                  <td className="px-2 py-1.5">{p.encryption}</td>
                  <td className="px-2 py-1.5 text-right">
                    <button type="button" onClick={() => onChoose(p)} className="rounded bg-blue-600 px-2 py-1 text-[11px] font-medium text-white hover:bg-blue-700">
                      Select
                    </button>
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
          {rows.length === 0 && <p className="py-6 text-center text-sm text-gray-500 dark:text-gray-400">No matching servers found.</p>}
        </div>
        <div className="flex justify-end border-t border-gray-200 px-4 py-3 dark:border-gray-700">
          <button type="button" onClick={onClose} className="rounded-md border border-gray-300 px-4 py-2 text-sm text-gray-700 hover:bg-gray-50 dark:border-gray-600 dark:text-gray-200 dark:hover:bg-gray-700">
            Close
          </button>
        </div>
      </div>
    </div>
  );
}
