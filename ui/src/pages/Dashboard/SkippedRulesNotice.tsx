// The rules the running configuration had to leave out, each with why, shown
// beside the start: a rule whose chain the core cannot build sends nothing
// through that chain, and the user should not have to read the log to know.
import type { SkippedRule } from "../../api/types";
import { useI18n } from "../../i18n/LocaleProvider";

export function SkippedRulesNotice({ rules }: { rules: readonly SkippedRule[] | undefined }) {
  const { t } = useI18n();
  if (!rules || rules.length === 0) return null;
  const title = t("dashboard.skippedRules", { n: rules.length });
  return (
    <div className="dash-skipped-rules" role="group" aria-label={title}>
      <p className="dash-skipped-title">{title}</p>
      <ul>
        {rules.map((rule, i) => (
          <li key={`${rule.kind}:${rule.name}:${i}`}>
            <span className="dash-skipped-name">
              {t(rule.kind === "rule_set" ? "dashboard.skippedRuleSet" : "dashboard.skippedRule", { name: rule.name })}
            </span>
            <span className="dash-skipped-reason">{rule.reason}</span>
          </li>
        ))}
      </ul>
    </div>
  );
}
