// The HTML body in a frame that runs no script and shares nothing with this page.
import { useMemo } from "react";
import { frameDocument } from "./mailHtml";

export function MailBody({ html }: { html: string }) {
  const doc = useMemo(() => frameDocument(html), [html]);
  return (
    <iframe
      title="Message body"
      sandbox=""
      referrerPolicy="no-referrer"
      srcDoc={doc}
      className="block h-[60vh] min-h-[240px] w-full rounded border-0 bg-white"
      style={{ colorScheme: "light" }}
      data-testid="mail-body"
    />
  );
}
