// Small building blocks of the account forms.
import { Eye, EyeOff, Info, Loader2, Lock, Mail } from "lucide-react";
import type { ReactNode } from "react";

const inputClass =
  "w-full rounded-md border border-gray-300 bg-white py-2 text-sm text-gray-900 placeholder-gray-400 focus:border-blue-500 focus:outline-none dark:border-gray-600 dark:bg-gray-800 dark:text-gray-100 dark:placeholder-gray-500";

export function Label({ children, right }: { children: ReactNode; right?: ReactNode }) {
  return (
    <div className="mb-1 flex items-center justify-between">
      <label className="text-xs font-medium text-gray-700 dark:text-gray-300">{children}</label>
      {right}
    </div>
  );
}

export function TextField(props: {
  value: string;
  onChange: (v: string) => void;
  placeholder?: string;
  type?: "text" | "email";
  testId?: string;
  icon?: "mail";
}) {
  return (
    <div className="relative">
      {props.icon === "mail" && <Mail className="pointer-events-none absolute left-2.5 top-2.5 h-4 w-4 text-gray-400" />}
      <input
        type={props.type ?? "text"}
        value={props.value}
        placeholder={props.placeholder}
        data-testid={props.testId}
        onChange={(e) => props.onChange(e.target.value)}
        className={`${inputClass} ${props.icon ? "pl-8" : "pl-3"} pr-3`}
      />
    </div>
  );
}

export function SecretField(props: {
  value: string;
  onChange: (v: string) => void;
  placeholder?: string;
  shown: boolean;
  onToggle: () => void;
  lock?: boolean;
  testId?: string;
}) {
  return (
    <div className="relative">
      {props.lock && <Lock className="pointer-events-none absolute left-2.5 top-2.5 h-4 w-4 text-gray-400" />}
      <input
        type={props.shown ? "text" : "password"}
        value={props.value}
        placeholder={props.placeholder}
        data-testid={props.testId}
        autoComplete="off"
        onChange={(e) => props.onChange(e.target.value)}
        className={`${inputClass} ${props.lock ? "pl-8" : "pl-3"} pr-9`}
      />
      <button
        type="button"
        onClick={props.onToggle}
        className="absolute right-2 top-2 text-gray-400 hover:text-gray-600 dark:hover:text-gray-200"
        title={props.shown ? "Hide" : "Show"}
      >
        {props.shown ? <EyeOff className="h-4 w-4" /> : <Eye className="h-4 w-4" />}
      </button>
    </div>
  );
}

export function HoverCard({ items }: { items: [string, string][] }) {
  return (
    <span className="group relative inline-flex">
      <Info className="h-4 w-4 cursor-help text-gray-400" />
      <span className="invisible absolute left-6 top-0 z-20 w-64 rounded-lg border border-gray-200 bg-white p-3 text-xs shadow-lg group-hover:visible dark:border-gray-700 dark:bg-gray-800">
        {items.map(([title, text]) => (
          <span key={title} className="mb-2 block last:mb-0">
            <span className="block font-semibold text-gray-900 dark:text-gray-100">{title}</span>
            <span className="block text-gray-600 dark:text-gray-400">{text}</span>
          </span>
        ))}
      </span>
    </span>
  );
}

export function GuideLink({ href, children }: { href: string; children: ReactNode }) {
  return (
    <a href={href} target="_blank" rel="noopener noreferrer" className="text-xs text-blue-600 hover:underline dark:text-blue-400">
      {children}
    </a>
  );
}

export function Divider() {
  return (
    <div className="my-3 flex items-center gap-3 text-xs text-gray-400">
      <span className="h-px flex-1 bg-gray-200 dark:bg-gray-700" />
      OR
      <span className="h-px flex-1 bg-gray-200 dark:bg-gray-700" />
    </div>
  );
}

export function SignInButton(props: { icon: string; label: string; busy: boolean; busyLabel: string; onClick: () => void; testId: string }) {
  return (
    <button
      type="button"
      disabled={props.busy}
      onClick={props.onClick}
      data-testid={props.testId}
      className="flex w-full items-center justify-center gap-2 rounded-md border border-gray-300 bg-white px-4 py-2 text-sm font-medium text-gray-800 hover:bg-gray-50 disabled:cursor-not-allowed disabled:opacity-60 dark:border-gray-600 dark:bg-gray-800 dark:text-gray-100 dark:hover:bg-gray-700"
    >
      {props.busy ? <Loader2 className="h-4 w-4 animate-spin" /> : <img src={props.icon} alt="" className="h-4 w-4" />}
      {props.busy ? props.busyLabel : props.label}
    </button>
  );
}
