// The bar under each wizard step: Previous, where the user is, Next.
import { ChevronRight } from "lucide-react";
import { useLanguage } from "../i18n";
import { useApp } from "../state";
import type { ScreenId } from "../state/types";

export type FooterStep = 1 | 2 | 3;
type LabelSection = "import_screen" | "explorer_screen";

export interface WizardFooterProps {
  currentStep: FooterStep;
  labelSection: LabelSection;
  previousTarget?: ScreenId;
  previousEnabled: boolean;
  nextTarget?: ScreenId;
  nextEnabled: boolean;
}

const STEP_KEYS = ["import", "explorer", "convert"] as const;

export function StepIndicator({ currentStep, labelSection }: { currentStep: FooterStep; labelSection: LabelSection }) {
  const { t } = useLanguage();
  const onExplorer = currentStep === 2;
  return (
    <div className="flex items-center" data-testid="step-indicator">
      {STEP_KEYS.map((key, i) => {
        const step = i + 1;
        const current = step === currentStep;
        const circle = current
          ? "bg-blue-500 text-white"
          : "bg-gray-300 text-gray-700 dark:bg-gray-600 dark:text-gray-300";
        const chipText =
          current && !onExplorer
            ? "text-green-800 dark:text-green-200"
            : "text-gray-800 dark:text-gray-300";
        const chipFill = current ? "bg-green-100 dark:bg-green-900" : "bg-gray-100 dark:bg-gray-700";
        return (
          <div key={key} className="flex items-center" data-current={current ? "true" : undefined}>
            <span className={`flex h-5 w-5 items-center justify-center rounded-full text-xs ${circle}`}>{step}</span>
            <span className={`ml-1 rounded px-2 py-1 text-xs ${chipFill} ${chipText}`}>{t(`${labelSection}.${key}`)}</span>
            {step < STEP_KEYS.length && <ChevronRight className="mx-1 h-4 w-4 text-gray-400" />}
          </div>
        );
      })}
    </div>
  );
}

export function WizardFooter(props: WizardFooterProps) {
  const { t } = useLanguage();
  const { setScreen } = useApp();
  const { currentStep, labelSection } = props;
  const vertical = currentStep === 2 ? "py-3" : "pb-3 pt-2";
  const button = (kind: "previous" | "next", target: ScreenId | undefined, enabled: boolean) => {
    const style = kind === "next" ? "btn-primary" : "btn-secondary";
    const usable = enabled && target !== undefined;
    return (
      <button
        type="button"
        className={`${style} rounded-md px-3 py-2 text-xs ${usable ? "" : "cursor-not-allowed opacity-50"}`}
        disabled={!usable}
        onClick={() => usable && setScreen(target)}
      >
        {t(`${labelSection}.${kind}`)}
      </button>
    );
  };
  return (
    <div
      className={`flex items-center justify-between border-t border-gray-200 bg-white px-4 dark:border-gray-700 dark:bg-gray-800 ${vertical}`}
      data-testid="wizard-footer"
    >
      {button("previous", props.previousTarget, props.previousEnabled)}
      <StepIndicator currentStep={currentStep} labelSection={labelSection} />
      {button("next", props.nextTarget, props.nextEnabled)}
    </div>
  );
}
