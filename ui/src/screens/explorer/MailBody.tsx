// The HTML body in a frame that runs no script and shares nothing with this page.
import { useMemo } from "react";
import { frameDocument } from "./mailHtml";

export function MailBody({ html, isDark }: { html: string; isDark: boolean }) {
  const doc = useMemo(() => frameDocument(html, isDark ? "#d1d5db" : "#374151", isDark ? "#93c5fd" : "#2563eb"), [html, isDark]);
  return (
    <iframe
      title="Message body"
      sandbox=""
      referrerPolicy="no-referrer"
      srcDoc={doc}
      className="block h-[60vh] min-h-[240px] w-full border-0"
      data-testid="mail-body"
    />
  );
}
