import { PageHeader } from "../../components/PageHeader";
import { useI18n } from "../../i18n/LocaleProvider";
import { useUiMode } from "../../state/uiMode/UiModeProvider";
import { HeroStyleRow, LanguageRow, ThemeRow } from "../Settings/AppearanceSettings";
import { SettingToggles, type ToggleDef } from "../Settings/SettingToggles";

const TOGGLES: ReadonlyArray<ToggleDef> = [
  { field: "launch_at_login", patch: "launchAtLogin", title: "settings.launchAtLogin", desc: "settings.launchAtLoginDesc", fallback: false },
  { field: "auto_start_proxy", patch: "autoStartProxy", title: "settings.autoStartProxy", desc: "settings.autoStartProxyDesc", fallback: false },
  // A program that never stored the choice closes to the tray.
  { field: "close_to_tray", patch: "closeToTray", title: "settings.closeToTray", desc: "settings.closeToTrayDesc", fallback: true },
];

/** The everyday preferences, and the way to the full mode. */
export default function SimpleSettingsPage() {
  const { t } = useI18n();
  const { setMode } = useUiMode();
  return (
    <div className="page simple-page simple-settings">
      <PageHeader title={t("settings.title")} desc={t("simple.settingsHint")} />
      <section className="card settings-panel settings-app settings-app-card" aria-label={t("settings.tabApp")}>
        <div className="settings-col settings-app-col">
          <LanguageRow />
          <SettingToggles toggles={TOGGLES} />
        </div>
        <div className="settings-col settings-app-col">
          <ThemeRow />
          <HeroStyleRow />
        </div>
      </section>
      <button type="button" className="simple-link-row" onClick={() => void setMode("pro")}>
        <span>
          <span className="simple-link-title">{t("simple.switchPro")}</span>
          <span className="muted simple-link-desc">{t("simple.switchProDesc")}</span>
        </span>
        <span className="muted" aria-hidden="true">
          →
        </span>
      </button>
    </div>
  );
}
