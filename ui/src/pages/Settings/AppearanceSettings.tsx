import { SegmentedControl } from "../../components/SegmentedControl";
import { useI18n } from "../../i18n/LocaleProvider";
import type { Locale } from "../../i18n/translate";
import { accentPresets, isCustomAccent, resolveAccent, type HeroStyle, type Theme } from "../../state/theme/colors";
import { useTheme } from "../../state/theme/ThemeProvider";

/** Language, theme and accent: the look rows shared by both settings pages. */
export function LanguageRow() {
  const { t, locale, setLocale } = useI18n();
  return (
    <div className="settings-row">
      <div className="settings-row-text">
        <div className="settings-row-title">{t("settings.language")}</div>
        <div className="settings-row-desc muted">{t("settings.languageDesc")}</div>
      </div>
      <SegmentedControl<Locale>
        ariaLabel={t("settings.language")}
        value={locale}
        options={[
          { value: "zh", label: t("settings.langZh") },
          { value: "en", label: t("settings.langEn") },
        ]}
        onChange={(next) => void setLocale(next)}
      />
    </div>
  );
}

export function ThemeRow() {
  const { t } = useI18n();
  const { theme, setTheme, ready } = useTheme();
  return (
    <div className="settings-row">
      <div className="settings-row-text">
        <div className="settings-row-title">{t("settings.theme")}</div>
        <div className="settings-row-desc muted">{t("settings.themeDesc")}</div>
      </div>
      <SegmentedControl<Theme>
        ariaLabel={t("settings.theme")}
        value={theme}
        ready={ready}
        options={[
          { value: "aerospace", label: t("settings.themeAerospace") },
          { value: "day", label: t("settings.themeDay") },
        ]}
        onChange={setTheme}
      />
    </div>
  );
}

export function AccentRow() {
  const { t } = useI18n();
  const { theme, accent, setAccent } = useTheme();
  const names: Record<string, Parameters<typeof t>[0]> = {
    green: "accent.green",
    blue: "accent.blue",
    purple: "accent.purple",
    pink: "accent.pink",
    orange: "accent.orange",
    cyan: "accent.cyan",
  };
  return (
    <div className="settings-row settings-accent-row">
      <div className="settings-row-text">
        <div className="settings-row-title">{t("settings.accent")}</div>
        <div className="settings-row-desc muted">{t("settings.accentDesc")}</div>
      </div>
      <div className="settings-accent-swatches" role="group" aria-label={t("settings.accent")}>
        {accentPresets.map((preset) => {
          const active = accent === preset.id;
          return (
            <button
              key={preset.id}
              type="button"
              className={`settings-accent-dot${active ? " active" : ""}`}
              title={t(names[preset.id])}
              aria-pressed={active}
              style={{ background: theme === "day" ? preset.day : preset.aerospace }}
              onClick={() => setAccent(preset.id)}
            >
              {active && <span className="settings-accent-check">✓</span>}
            </button>
          );
        })}
        {isCustomAccent(accent) && (
          <span className="settings-accent-dot active" title={t("accent.custom")} style={{ background: resolveAccent(accent).day }}>
            <span className="settings-accent-check">✓</span>
          </span>
        )}
      </div>
    </div>
  );
}

export function LookRows() {
  const { t } = useI18n();
  const { heroStyle, setHeroStyle, glassFrost, setGlassFrost, ready } = useTheme();
  return (
    <>
      <div className="settings-row">
        <div className="settings-row-text">
          <div className="settings-row-title">{t("settings.glassFrost")}</div>
          <div className="settings-row-desc muted">{t("settings.glassFrostDesc")}</div>
        </div>
        <SegmentedControl<"lite" | "frost">
          ariaLabel={t("settings.glassFrost")}
          value={glassFrost ? "frost" : "lite"}
          ready={ready}
          options={[
            { value: "lite", label: t("settings.glassFrostLite") },
            { value: "frost", label: t("settings.glassFrostFull") },
          ]}
          onChange={(value) => setGlassFrost(value === "frost")}
        />
      </div>
      <div className="settings-row">
        <div className="settings-row-text">
          <div className="settings-row-title">{t("settings.heroStyle")}</div>
          <div className="settings-row-desc muted">{t("settings.heroStyleDesc")}</div>
        </div>
        <SegmentedControl<HeroStyle>
          ariaLabel={t("settings.heroStyle")}
          value={heroStyle}
          ready={ready}
          options={[
            { value: "particle", label: t("settings.heroStyleParticle") },
            { value: "classic", label: t("settings.heroStyleClassic") },
            { value: "smiley", label: t("settings.heroStyleSmiley") },
          ]}
          onChange={setHeroStyle}
        />
      </div>
    </>
  );
}
