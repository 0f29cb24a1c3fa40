import { useI18n } from "../i18n/LocaleProvider";
import { useTheme } from "../state/theme/ThemeProvider";

export function ThemeSwitch() {
  const { t } = useI18n();
  const { theme, setTheme } = useTheme();
  return (
    <div className="topnav-theme-switch" role="group" aria-label={t("theme.appearanceAria")}>
      <button
        type="button"
        className={`topnav-theme-btn${theme === "day" ? " active" : ""}`}
        title="Day"
        aria-label={t("theme.lightAria")}
        aria-pressed={theme === "day"}
        onClick={() => setTheme("day")}
      >
        ☼
      </button>
      <button
        type="button"
        className={`topnav-theme-btn${theme === "aerospace" ? " active" : ""}`}
        title="Mission"
        aria-label={t("theme.darkAria")}
        aria-pressed={theme === "aerospace"}
        onClick={() => setTheme("aerospace")}
      >
        ☾
      </button>
    </div>
  );
}
