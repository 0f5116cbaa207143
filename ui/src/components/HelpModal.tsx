import { CircleHelp, ExternalLink, FilePlus, RefreshCw, Rocket, Search, X, type LucideIcon } from "lucide-react";
import { openUrl } from "../native/system";
import { MAKER } from "./maker";
import { ModalPanel } from "./ModalPanel";

interface Card {
  icon: LucideIcon;
  key: string;
  title: string;
  before: string;
  bold: string;
  after: string;
  tile: string;
  icon_colour: string;
  bold_colour: string;
}

// Full class names per colour, so that the style sheet keeps them.
const CARDS: Card[] = [
  {
    icon: Rocket,
    key: "start",
    title: "Getting Started",
    before: "To begin using the ZERU Rerevevav, start by importing your MBOX files. Click on the",
    bold: " Add MBOX",
    after: " button.",
    tile: "bg-blue-50 border-blue-100 dark:bg-blue-900/20 dark:border-blue-800",
    icon_colour: "text-blue-600 dark:text-blue-400",
    bold_colour: "text-blue-600 dark:text-blue-400",
  },
  {
    icon: FilePlus,
    key: "add",
    title: "Adding MBOX Files",
    before: "Add MBOX files using drag & drop or the ",
    bold: "Browse Files",
    after: " option.",
    tile: "bg-green-50 border-green-100 dark:bg-green-900/20 dark:border-green-800",
    icon_colour: "text-green-600 dark:text-green-400",
    bold_colour: "text-green-600 dark:text-green-400",
  },
  {
    icon: Search,
    key: "explore",
    title: "Exploring MBOX Data",
    before: "Browse folders, preview messages, and search content using the integrated ",
    bold: "Explorer view",
    after: ".",
    tile: "bg-purple-50 border-purple-100 dark:bg-purple-900/20 dark:border-purple-800",
    icon_colour: "text-purple-600 dark:text-purple-400",
    bold_colour: "text-purple-600 dark:text-purple-400",
  },
  {
    icon: RefreshCw,
    key: "convert",
    title: "Converting Files",
    before: "Choose formats, apply date filters, and configure ",
    bold: "conversion options",
    after: " easily.",
    tile: "bg-orange-50 border-orange-100 dark:bg-orange-900/20 dark:border-orange-800",
    icon_colour: "text-orange-600 dark:text-orange-400",
    bold_colour: "text-orange-600 dark:text-orange-400",
  },
];

export function HelpModal({ isOpen, onClose }: { isOpen: boolean; onClose: () => void }) {
  if (!isOpen) return null;
  const visitWebsite = () => {
    openUrl(MAKER.userGuideUrl).catch((error) => console.error("Failed to open external link:", error));
  };
  const head = (
    <>
      <div className="flex items-start justify-between px-6 pb-3 pt-4">
        <div>
          <h2 className="text-lg font-semibold text-gray-900 dark:text-white">Help & Support</h2>
          <p className="text-xs text-gray-500 dark:text-gray-400">A quick tour of the three steps; the full user guide is online.</p>
        </div>
        <button
          type="button"
          aria-label="Close"
          onClick={onClose}
          className="rounded-full p-1 text-gray-400 transition-colors hover:bg-gray-100 hover:text-gray-600 dark:hover:bg-gray-800 dark:hover:text-gray-300"
        >
          <X className="h-5 w-5" />
        </button>
      </div>
      <div className="flex border-b border-gray-200 px-6 dark:border-gray-700">
        <span className="-mb-px border-b-2 border-blue-600 pb-2 text-sm font-medium text-blue-600">General</span>
      </div>
    </>
  );
  return (
    <ModalPanel label="Help & Support" onClose={onClose} head={head} button="Close">
      <div className="flex max-h-[calc(90vh-180px)] flex-col gap-3 overflow-y-auto px-6 py-5">
        <div className="flex flex-col gap-2">
          {CARDS.map((card) => (
            <div
              key={card.key}
              className="flex items-start gap-3 rounded-xl border border-transparent p-2 hover:border-gray-100 hover:bg-gray-50 dark:hover:border-gray-700 dark:hover:bg-gray-800/50"
            >
              <div className={`flex h-9 w-9 shrink-0 items-center justify-center rounded-lg border ${card.tile}`}>
                <card.icon className={`h-6 w-6 ${card.icon_colour}`} />
              </div>
              <div>
                <h3 className="text-sm font-bold text-gray-900 dark:text-white">{card.title}</h3>
                <p className="text-[11px] leading-relaxed text-gray-600 dark:text-gray-400">
                  {card.before}
                  <strong className={card.bold_colour}>{card.bold}</strong>
                  {card.after}
                </p>
              </div>
            </div>
          ))}
        </div>
        <div className="mt-1 flex items-center justify-between rounded-xl border border-gray-200 bg-gradient-to-r from-gray-50 to-white p-3 dark:border-gray-700 dark:from-gray-800/50 dark:to-gray-800">
          <div className="flex items-center gap-3">
            <div className="flex h-8 w-8 items-center justify-center rounded-lg border border-gray-100 bg-white shadow-sm dark:border-gray-600 dark:bg-gray-700">
              <CircleHelp className="h-4 w-4 text-blue-500" />
            </div>
            <div>
              <p className="text-[10px] font-bold uppercase tracking-wider text-gray-900 dark:text-white">Need Help?</p>
              <p className="text-[10px] text-gray-500 dark:text-gray-400">Our support team is active 24/7.</p>
            </div>
          </div>
          <button
            type="button"
            onClick={visitWebsite}
            className="flex items-center gap-1 rounded-lg bg-blue-600 px-3 py-1.5 text-xs font-semibold text-white shadow-md shadow-blue-500/10 transition-colors hover:bg-blue-700"
          >
            Visit Website
            <ExternalLink className="h-2.5 w-2.5" />
          </button>
        </div>
      </div>
    </ModalPanel>
  );
}
