import { PageHeader } from "../../components/PageHeader";
import { useI18n } from "../../i18n/LocaleProvider";
import { AccentRow, LanguageRow, LookRows, ThemeRow } from "./AppearanceSettings";
import { SettingToggles, type ToggleDef } from "./SettingToggles";

const STARTUP_TOGGLES: ReadonlyArray<ToggleDef> = [
  { field: "launch_at_login", patch: "launchAtLogin", title: "settings.launchAtLogin", desc: "settings.launchAtLoginDesc", fallback: false },
  { field: "silent_start", patch: "silentStart", title: "settings.silentStart", desc: "settings.silentStartDesc", fallback: false },
  { field: "auto_start_proxy", patch: "autoStartProxy", title: "settings.autoStartProxy", desc: "settings.autoStartProxyDesc", fallback: false },
  { field: "close_to_tray", patch: "closeToTray", title: "settings.closeToTray", desc: "settings.closeToTrayDesc", fallback: true },
];

/** Application preferences: language, looks and start-up behaviour. */
export default function SettingsPage() {
  const { t } = useI18n();
  return (
    <div className="page settings-page">
      <PageHeader title={t("settings.title")} desc={t("settings.hintApp")} />
      <section className="card settings-panel settings-app" aria-label={t("settings.tabApp")}>
        <div className="settings-col">
          <LanguageRow />
          <ThemeRow />
          <AccentRow />
          <LookRows />
        </div>
        <div className="settings-col">
          <SettingToggles toggles={STARTUP_TOGGLES} />
        </div>
      </section>
      <p className="settings-panel-note muted">{t("settings.toggleSaveNote")}</p>
    </div>
  );
}
