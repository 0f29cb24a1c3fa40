import { useI18n } from "../../i18n/LocaleProvider";
import { AccentRow, LanguageRow, LookRows, ThemeRow } from "./AppearanceSettings";
import { SettingToggles, type ToggleDef } from "./SettingToggles";

const APP_TOGGLES: ReadonlyArray<ToggleDef> = [
  { field: "launch_at_login", patch: "launchAtLogin", title: "settings.launchAtLogin", desc: "settings.launchAtLoginDesc", fallback: false },
  { field: "silent_start", patch: "silentStart", title: "settings.silentStart", desc: "settings.silentStartDesc", fallback: false },
  { field: "auto_start_proxy", patch: "autoStartProxy", title: "settings.autoStartProxy", desc: "settings.autoStartProxyDesc", fallback: false },
  { field: "close_to_tray", patch: "closeToTray", title: "settings.closeToTray", desc: "settings.closeToTrayDesc", fallback: true },
  { field: "unload_ui_on_tray", patch: "unloadUiOnTray", title: "settings.unloadUi", desc: "settings.unloadUiDesc", fallback: false },
  { field: "close_connections_on_switch", patch: "closeConnectionsOnSwitch", title: "settings.closeOnSwitch", desc: "settings.closeOnSwitchDesc", fallback: false },
  { field: "find_process", patch: "findProcess", title: "settings.findProcess", desc: "settings.findProcessDesc", fallback: true },
];

/** Language, looks and start-up and close behaviour; every switch saves at once. */
export function AppTab() {
  const { t } = useI18n();
  return (
    <>
      <section className="card settings-panel settings-app settings-app-card" aria-label="Application">
        <div className="settings-col settings-app-col">
          <LanguageRow />
          <SettingToggles toggles={APP_TOGGLES} />
        </div>
        <div className="settings-col settings-app-col">
          <ThemeRow />
          <AccentRow />
          <LookRows />
        </div>
      </section>
      <p className="settings-panel-note muted">{t("settings.toggleSaveNote")}</p>
    </>
  );
}
