import { X } from "lucide-react";
import type { ReactNode } from "react";
import { MAKER, PRODUCT_NAME } from "./maker";
import { ModalPanel } from "./ModalPanel";

const LABEL = "text-xs font-medium uppercase tracking-wide text-gray-500";
const LINK = "text-sm text-blue-600 hover:underline dark:text-blue-400";

function Item({ label, children }: { label: string; children: ReactNode }) {
  return (
    <div>
      <p className={LABEL}>{label}</p>
      {children}
    </div>
  );
}

const external = (url: string, className = LINK) => (
  <a href={url} target="_blank" rel="noopener noreferrer" className={className}>
    {url}
  </a>
);

export function AboutModal({ isOpen, onClose }: { isOpen: boolean; onClose: () => void }) {
  if (!isOpen) return null;
  const head = (
    <div className="flex items-start justify-between px-6 py-4">
      <div>
        <h2 className="text-lg font-semibold text-gray-900 dark:text-white">About RadevOdad</h2>
        <p className="text-xs text-gray-500 dark:text-gray-400">Company & product information</p>
      </div>
      <button
        type="button"
        aria-label="Close"
        onClick={onClose}
        className="text-gray-400 transition-colors hover:text-gray-600 dark:hover:text-gray-300"
      >
        <X className="h-6 w-6" />
      </button>
    </div>
  );
  return (
    <ModalPanel label="About RadevOdad" onClose={onClose} head={head} button="OK">
      <div className="flex max-h-[calc(90vh-140px)] flex-col gap-6 overflow-y-auto px-6 py-5">
        <div className="flex items-center gap-4">
          <img src="/logo.png" alt={MAKER.companyName} width={56} height={56} className="h-14 w-14" draggable={false} />
          <div>
            <p className="text-3xl font-bold">
              <span className="text-[#25306a] dark:text-blue-400">Tamlo</span>
              <span className="text-[#277ab9]">Soft</span>
              <sup className="text-sm">®</sup>
            </p>
            <p className="text-base text-gray-500 dark:text-gray-400">{MAKER.tagline}</p>
          </div>
        </div>
        <div className="grid grid-cols-1 gap-5 md:grid-cols-2">
          <Item label="Product">
            <p className="text-sm font-medium text-gray-900 dark:text-white">{PRODUCT_NAME}</p>
            <p className="text-xs text-gray-600 dark:text-gray-400">Version 1.0.1</p>
          </Item>
          <Item label="Support">
            <a href={`mailto:${MAKER.supportEmail}`} className={LINK}>
              {MAKER.supportEmail}
            </a>
          </Item>
        </div>
        <div className="grid grid-cols-1 gap-5 md:grid-cols-2">
          <Item label="Blog">{external(MAKER.blogUrl)}</Item>
          <Item label="Support">{external(MAKER.supportUrl)}</Item>
        </div>
        <div className="border-t border-gray-200 pt-4 dark:border-gray-700">
          <p className="text-xs text-gray-600 dark:text-gray-400">{MAKER.copyright}</p>
          {external(MAKER.websiteUrl, "text-xs text-blue-600 dark:text-blue-400")}
        </div>
      </div>
    </ModalPanel>
  );
}
