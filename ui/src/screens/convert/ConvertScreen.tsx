// The last step: export the ready files to a file format or to a mail service.
import { Square, SquareCheck } from "lucide-react";
import { useState } from "react";
import { WizardFooter } from "../../components/WizardFooter";
import { useLanguage } from "../../i18n";
import { useApp } from "../../state";
import { ExportToFilePanel } from "./ExportToFilePanel";
import { FormatCards } from "./FormatCards";
import { readyFiles } from "./formats";
import { useFileExport } from "./useFileExport";
import { ExportToEmailPanel } from "./email/ExportToEmailPanel";
import { ImapServerModal } from "./email/ImapServerModal";
import { presetUsesSsl } from "./email/imapPresets";
import { ServiceList } from "./email/ServiceList";
import { SupportedServicesModal } from "./email/SupportedServicesModal";
import { useEmailExport } from "./email/useEmailExport";

type Tab = "convert" | "send";

export function ConvertScreen() {
  const { t } = useLanguage();
  const { pstFiles, exportSettings } = useApp();
  const [activeTab, setActiveTab] = useState<Tab>("convert");
  const email = useEmailExport({ pstFiles, showEmailTab: () => setActiveTab("send"), t, dateRange: exportSettings.filters.dateRange });
  const fileExport = useFileExport(email.selectedService);
  const [isImapModalOpen, setImapModalOpen] = useState(false);
  const [imapSearchText, setImapSearchText] = useState("");
  const [isSupportedServicesOpen, setSupportedServicesOpen] = useState(false);
  const busy = fileExport.isConverting || email.isSending;
  const resetExportState = () => {
    fileExport.resetExportState();
    email.resetSendState();
  };
  const ready = readyFiles(pstFiles);

  const tab = (id: Tab, label: string) => {
    const active = activeTab === id;
    return (
      <button
        type="button"
        disabled={busy}
        className={`flex items-center gap-2 border-b-2 px-4 py-2 text-sm font-medium ${
          active ? "border-blue-600 text-blue-700 dark:text-blue-300" : "border-transparent text-gray-600 dark:text-gray-400"
        } ${busy ? "cursor-not-allowed opacity-50" : ""}`}
        onClick={() => {
          if (busy) return;
          setActiveTab(id);
          email.clearSendOutcome();
        }}
      >
        {active ? <SquareCheck className="h-4 w-4 text-blue-600" /> : <Square className="h-4 w-4 text-gray-400" />}
        {label}
      </button>
    );
  };

  return (
    <div className="flex h-full flex-col bg-white dark:bg-gray-900" data-testid="convert-screen">
      <div className="flex border-b border-gray-200 px-4 dark:border-gray-700">
        {tab("convert", t("conversion_screen.export_to_file"))}
        {tab("send", t("conversion_screen.export_to_email"))}
      </div>
      <div className="flex min-h-0 flex-1 gap-4 overflow-hidden p-4">
        <div className="flex w-1/3 flex-col gap-4 overflow-y-auto">
          {activeTab === "convert" ? <FormatCards disabled={busy} /> : <ServiceList email={email} />}
          {pstFiles.length > 0 && (
            <div className="rounded-lg border border-gray-200 p-3 dark:border-gray-700" data-testid="selected-files">
              <h3 className="mb-2 text-sm font-semibold text-gray-900 dark:text-gray-100">
                {t("conversion_screen.selected_files").replace("{count}", String(ready.length))}
              </h3>
              <div className="max-h-52 overflow-y-auto">
                {ready.map((f) => (
                  <div key={f.id} className="flex items-center gap-2 py-1 text-sm text-gray-800 dark:text-gray-200">
                    <img src="/icon/file.svg" alt="Files" className="svg-icon h-4 w-4 rounded bg-blue-600 p-0.5" />
                    <span className="truncate" title={f.path}>
                      {f.name}
                    </span>
                  </div>
                ))}
              </div>
            </div>
          )}
        </div>
        <div className="w-2/3 overflow-y-auto pr-2">
          {activeTab === "convert" ? (
            <ExportToFilePanel run={fileExport} />
          ) : (
            <ExportToEmailPanel
              email={email}
              readyCount={ready.length}
              openImapPresets={() => setImapModalOpen(true)}
              openSupportedServices={() => setSupportedServicesOpen(true)}
              resetExportState={resetExportState}
            />
          )}
        </div>
      </div>
      <WizardFooter
        currentStep={3}
        labelSection="explorer_screen"
        previousTarget="explorer"
        previousEnabled={!busy}
        nextEnabled={false}
      />
      <ImapServerModal
        open={isImapModalOpen}
        search={imapSearchText}
        onSearch={setImapSearchText}
        onClose={() => setImapModalOpen(false)}
        onChoose={(preset) => {
          email.updateForm({ server: preset.host, port: preset.port, useSSL: presetUsesSsl(preset) });
          setImapModalOpen(false);
          setImapSearchText("");
        }}
      />
      <SupportedServicesModal open={isSupportedServicesOpen} onClose={() => setSupportedServicesOpen(false)} />
    </div>
  );
}
