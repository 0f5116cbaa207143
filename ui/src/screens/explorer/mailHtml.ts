// Mail HTML as the document of a sandboxed frame: cleaned, no scripts, no remote loads.
import DOMPurify from "dompurify";

// Pictures and styles may come from the mail itself; nothing is fetched from elsewhere,
// so a remote picture cannot tell the sender that the mail was read.
const FRAME_POLICY =
  "default-src 'none'; img-src data: cid:; style-src 'unsafe-inline'; font-src data:; form-action 'none'";

let hooked = false;

function installHooks() {
  if (hooked) return;
  hooked = true;
  DOMPurify.addHook("afterSanitizeAttributes", (node) => {
    // Links navigate the frame itself, where the program hands them to the system browser;
    // a new window would be blocked silently by the sandbox.
    if (node.tagName === "A") {
      node.removeAttribute("target");
      node.setAttribute("rel", "noopener noreferrer");
    }
  });
}

export function cleanMailHtml(html: string): string {
  installHooks();
  return DOMPurify.sanitize(html, {
    WHOLE_DOCUMENT: true,
    FORBID_TAGS: ["script", "iframe", "frame", "frameset", "object", "embed", "base", "form", "meta", "link"],
    FORBID_ATTR: ["srcset", "ping"],
    ALLOW_UNKNOWN_PROTOCOLS: false,
  });
}

// Mail is written for a light page, as mail programs draw it: its own canvas is white in
// both themes, so a style that sets only dark text stays readable under the dark theme.
export function frameDocument(html: string): string {
  const clean = cleanMailHtml(html);
  const head =
    `<meta charset="utf-8"><meta http-equiv="Content-Security-Policy" content="${FRAME_POLICY}">` +
    `<meta name="color-scheme" content="light">` +
    `<style>:root{color-scheme:light;}html{background:#ffffff;}html,body{margin:0;}body{padding:12px;color:#374151;` +
    `font-family:Poppins,system-ui,sans-serif;font-size:14px;line-height:1.6;word-wrap:break-word;}` +
    `a{color:#2563eb;}img{max-width:100%;height:auto;}pre{white-space:pre-wrap;}</style>`;
  // The cleaned document's own head and body come after our policy, which thus holds first.
  const bodyStart = clean.search(/<body[\s>]/i);
  const headEnd = clean.search(/<\/head>/i);
  if (headEnd >= 0 && bodyStart > headEnd) {
    const headStart = clean.search(/<head[\s>]/i);
    const headOpenEnd = clean.indexOf(">", headStart) + 1;
    return `<!doctype html><html><head>${head}${clean.slice(headOpenEnd, headEnd)}</head>${clean.slice(bodyStart).replace(/<\/html>\s*$/i, "")}</html>`;
  }
  return `<!doctype html><html><head>${head}</head><body>${clean}</body></html>`;
}
