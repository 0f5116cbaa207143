// A date field of the interface's own: typed in the language's order or as YYYY-MM-DD, or
// picked from a small calendar. The web view's own date input takes no typed digits.
import { CalendarDays, ChevronLeft, ChevronRight } from "lucide-react";
import { useEffect, useId, useMemo, useRef, useState } from "react";
import { useLanguage } from "../i18n";
import { datePlaceholder, formatTypedDate, isoDate, parseTypedDate } from "./dateText";

interface Props {
  value: string; // "YYYY-MM-DD" or ""
  onChange: (value: string) => void;
  disabled?: boolean;
  label?: string;
  className?: string;
  testId?: string;
}

function Calendar({ value, onPick, onClose }: { value: string; onPick: (iso: string) => void; onClose: () => void }) {
  const { language } = useLanguage();
  const start = /^(\d{4})-(\d{2})/.exec(value);
  const today = new Date();
  const [month, setMonth] = useState(() =>
    start ? { year: Number(start[1]), month: Number(start[2]) } : { year: today.getFullYear(), month: today.getMonth() + 1 },
  );
  const title = useMemo(
    () => new Intl.DateTimeFormat(language, { month: "long", year: "numeric", timeZone: "UTC" }).format(new Date(Date.UTC(month.year, month.month - 1, 1))),
    [language, month],
  );
  const weekdays = useMemo(() => {
    const format = new Intl.DateTimeFormat(language, { weekday: "narrow", timeZone: "UTC" });
    // 2024-01-01 was a Monday; weeks start on Monday.
    return Array.from({ length: 7 }, (_, i) => format.format(new Date(Date.UTC(2024, 0, 1 + i))));
  }, [language]);
  const first = new Date(Date.UTC(month.year, month.month - 1, 1)).getUTCDay();
  const lead = (first + 6) % 7;
  const days = new Date(Date.UTC(month.year, month.month, 0)).getUTCDate();
  const step = (delta: number) =>
    setMonth((m) => {
      const index = m.year * 12 + (m.month - 1) + delta;
      return { year: Math.floor(index / 12), month: (index % 12) + 1 };
    });
  return (
    <div
      role="dialog"
      aria-label="Pick a date"
      className="absolute left-0 top-full z-40 mt-1 w-64 rounded-md border border-gray-200 bg-white p-2 text-sm shadow-lg dark:border-gray-600 dark:bg-gray-800"
      onKeyDown={(e) => {
        if (e.key === "Escape") {
          e.stopPropagation();
          onClose();
        }
      }}
    >
      <div className="mb-1 flex items-center justify-between">
        <button type="button" aria-label="Previous month" onClick={() => step(-1)} className="rounded p-1 hover:bg-gray-100 dark:hover:bg-gray-700">
          <ChevronLeft size={16} />
        </button>
        <span className="font-medium text-gray-800 dark:text-gray-100" data-testid="calendar-title">
          {title}
        </span>
        <button type="button" aria-label="Next month" onClick={() => step(1)} className="rounded p-1 hover:bg-gray-100 dark:hover:bg-gray-700">
          <ChevronRight size={16} />
        </button>
      </div>
      <div className="grid grid-cols-7 gap-0.5 text-center">
        {weekdays.map((d, i) => (
          <span key={i} className="py-0.5 text-xs text-gray-500 dark:text-gray-400">
            {d}
          </span>
        ))}
        {Array.from({ length: lead }, (_, i) => (
          <span key={`lead${i}`} />
        ))}
        {Array.from({ length: days }, (_, i) => {
          const iso = isoDate(month.year, month.month, i + 1)!;
          const chosen = iso === value;
          return (
            <button
              type="button"
              key={iso}
              data-date={iso}
              onClick={() => onPick(iso)}
              className={`rounded py-1 text-xs ${
                chosen ? "bg-blue-600 text-white" : "text-gray-800 hover:bg-blue-50 dark:text-gray-100 dark:hover:bg-gray-700"
              }`}
            >
              {i + 1}
            </button>
          );
        })}
      </div>
    </div>
  );
}

export function DateField({ value, onChange, disabled, label, className, testId }: Props) {
  const { language } = useLanguage();
  const [text, setText] = useState(() => formatTypedDate(value, language));
  const [open, setOpen] = useState(false);
  const box = useRef<HTMLDivElement>(null);
  // What this field last reported: a partly typed date reports "" and must stay as typed.
  const emitted = useRef(value);
  const id = useId();
  const parsed = parseTypedDate(text, language);
  const invalid = parsed === null;

  // A value set from outside (a reset, a stored setting) shows in the language's form.
  useEffect(() => {
    if (value !== emitted.current) {
      emitted.current = value;
      setText(formatTypedDate(value, language));
    }
  }, [value, language]);

  const report = (next: string) => {
    emitted.current = next;
    onChange(next);
  };

  useEffect(() => {
    if (!open) return;
    const away = (e: PointerEvent) => {
      if (box.current && !box.current.contains(e.target as Node)) setOpen(false);
    };
    document.addEventListener("pointerdown", away);
    return () => document.removeEventListener("pointerdown", away);
  }, [open]);

  const placeholder = datePlaceholder(language, {
    day: "D",
    month: "M",
    year: "Y",
  });

  return (
    <div ref={box} className={`relative flex ${className ?? ""}`}>
      <input
        id={id}
        type="text"
        inputMode="numeric"
        autoComplete="off"
        aria-label={label}
        aria-invalid={invalid || undefined}
        data-testid={testId}
        disabled={disabled}
        placeholder={placeholder}
        value={text}
        onChange={(e) => {
          setText(e.target.value);
          report(parseTypedDate(e.target.value, language) ?? "");
        }}
        onBlur={() => {
          if (parsed) setText(formatTypedDate(parsed, language));
        }}
        className={`min-w-0 flex-1 rounded-l border bg-white px-2 py-1 text-sm tabular-nums dark:bg-gray-800 dark:text-gray-100 ${
          invalid ? "border-red-500" : "border-gray-300 dark:border-gray-600"
        }`}
      />
      <button
        type="button"
        disabled={disabled}
        aria-label="Pick a date"
        aria-expanded={open}
        onClick={() => setOpen((o) => !o)}
        className="rounded-r border border-l-0 border-gray-300 bg-gray-50 px-2 text-gray-600 hover:bg-gray-100 disabled:opacity-50 dark:border-gray-600 dark:bg-gray-700 dark:text-gray-200"
      >
        <CalendarDays size={14} />
      </button>
      {open && !disabled && (
        <Calendar
          value={parsed || value}
          onClose={() => setOpen(false)}
          onPick={(iso) => {
            setText(formatTypedDate(iso, language));
            report(iso);
            setOpen(false);
          }}
        />
      )}
    </div>
  );
}
