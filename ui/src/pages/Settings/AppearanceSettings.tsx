import { useState } from "react";
import { SegmentedControl } from "../../components/SegmentedControl";
import { useI18n } from "../../i18n/LocaleProvider";
import type { Locale, TextKey } from "../../i18n/translate";
import { applyGlow } from "../../state/theme/apply";
import { accentPresets, isCustomAccent, resolveAccent, type HeroStyle, type Theme } from "../../state/theme/colors";
import { useTheme } from "../../state/theme/ThemeProvider";
import { ColorPickerDialog } from "./app/ColorPickerDialog";

/** Language, theme, accent and glow: the look rows of the settings page. */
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

const PRESET_NAMES: Record<string, TextKey> = {
  green: "accent.green",
  blue: "accent.blue",
  purple: "accent.purple",
  pink: "accent.pink",
  orange: "accent.orange",
  cyan: "accent.cyan",
};

const CUSTOM_GRADIENT = "conic-gradient(from 90deg, #f66, #fc6, #6c6, #6cd, #66c, #c6c, #f66)";

function Swatch(props: { title: string; color: string; active: boolean; onClick: () => void }) {
  return (
    <button
      type="button"
      className={`settings-accent-dot${props.active ? " active" : ""}`}
      title={props.title}
      aria-label={props.title}
      aria-pressed={props.active}
      style={{ background: props.color }}
      onClick={props.onClick}
    >
      {props.active && <span className="settings-accent-check">✓</span>}
    </button>
  );
}

/** The colour of an accent or preset id for the theme. */
function colourFor(value: string, theme: Theme): string {
  const entry = resolveAccent(value);
  return theme === "day" ? entry.day : entry.aerospace;
}

/** The six presets and a custom swatch, for one colour choice. */
function Swatches(props: { value: string; onPreset: (id: string) => void; onCustom: () => void }) {
  const { t } = useI18n();
  const { theme } = useTheme();
  const custom = isCustomAccent(props.value);
  return (
    <>
      {accentPresets.map((preset) => (
        <Swatch
          key={preset.id}
          title={t(PRESET_NAMES[preset.id])}
          color={theme === "day" ? preset.day : preset.aerospace}
          active={props.value === preset.id}
          onClick={() => props.onPreset(preset.id)}
        />
      ))}
      <Swatch
        title={t("accent.custom")}
        color={custom ? props.value.trim().toLowerCase() : CUSTOM_GRADIENT}
        active={custom}
        onClick={props.onCustom}
      />
    </>
  );
}

export function AccentRow() {
  const { t } = useI18n();
  const { theme, accent, setAccent } = useTheme();
  const [picking, setPicking] = useState(false);
  return (
    <div className="settings-row settings-app-pref settings-accent-row">
      <div className="settings-row-text">
        <div className="settings-row-title">{t("settings.accent")}</div>
        <div className="settings-row-desc muted">{t("settings.accentDesc")}</div>
      </div>
      <div className="settings-accent-swatches" role="group" aria-label={t("settings.accent")}>
        <Swatches value={accent} onPreset={setAccent} onCustom={() => setPicking(true)} />
      </div>
      {picking && (
        <ColorPickerDialog
          color={isCustomAccent(accent) ? accent : colourFor(accent, theme)}
          title={t("settings.accentCustomTitle")}
          applyLabel={t("common.save")}
          cancelLabel={t("common.cancel")}
          onApply={(color) => {
            setPicking(false);
            setAccent(color);
          }}
          onClose={() => setPicking(false)}
        />
      )}
    </div>
  );
}

export function GlowRow() {
  const { t } = useI18n();
  const { theme, accent, glow, setGlow } = useTheme();
  const [picking, setPicking] = useState(false);
  const current = isCustomAccent(glow) ? glow : colourFor(glow === "accent" ? accent : glow, theme);
  return (
    <div className="settings-row settings-app-pref settings-accent-row">
      <div className="settings-row-text">
        <div className="settings-row-title">{t("settings.glow")}</div>
        <div className="settings-row-desc muted">{t("settings.glowDesc")}</div>
      </div>
      <div className="settings-accent-swatches" role="group" aria-label={t("settings.glow")}>
        <Swatch
          title={t("settings.glowFollow")}
          color={colourFor(accent, theme)}
          active={glow === "accent"}
          onClick={() => setGlow("accent")}
        />
        <Swatches value={glow} onPreset={setGlow} onCustom={() => setPicking(true)} />
      </div>
      {picking && (
        <ColorPickerDialog
          color={current}
          title={t("settings.glowCustomTitle")}
          applyLabel={t("common.save")}
          cancelLabel={t("common.cancel")}
          onPreview={(color) => applyGlow(color, accent, theme)}
          onRestore={() => applyGlow(glow, accent, theme)}
          onApply={(color) => {
            setPicking(false);
            setGlow(color);
          }}
          onClose={() => setPicking(false)}
        />
      )}
    </div>
  );
}

export function GlassFrostRow() {
  const { t } = useI18n();
  const { glassFrost, setGlassFrost, ready } = useTheme();
  return (
    <div className="settings-row settings-app-pref settings-hero-row settings-duo-col">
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
  );
}

export function HeroStyleRow() {
  const { t } = useI18n();
  const { heroStyle, setHeroStyle, ready } = useTheme();
  return (
    <div className="settings-row settings-app-pref settings-hero-row">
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
  );
}
