import { useI18n } from "../../i18n/LocaleProvider";
import { AccentRow, GlassFrostRow, GlowRow, HeroStyleRow, LanguageRow, ThemeRow } from "./AppearanceSettings";
import { TrayIconPicker } from "./app/TrayIconPicker";
import { SettingToggles, type ToggleDef } from "./SettingToggles";
import type { SettingsFrame } from "./settingsFrame";

const APP_TOGGLES: ReadonlyArray<ToggleDef> = [
  { field: "launch_at_login", patch: "launchAtLogin", title: "settings.launchAtLogin", desc: "settings.launchAtLoginDesc", fallback: false },
  { field: "silent_start", patch: "silentStart", title: "settings.silentStart", desc: "settings.silentStartDesc", fallback: false },
  { field: "auto_start_proxy", patch: "autoStartProxy", title: "settings.autoStartProxy", desc: "settings.autoStartProxyDesc", fallback: false },
  { field: "close_to_tray", patch: "closeToTray", title: "settings.closeToTray", desc: "settings.closeToTrayDesc", fallback: true },
  { field: "unload_ui_on_tray", patch: "unloadUiOnTray", title: "settings.unloadUi", desc: "settings.unloadUiDesc", fallback: false },
  { field: "close_connections_on_switch", patch: "closeConnectionsOnSwitch", title: "settings.closeOnSwitch", desc: "settings.closeOnSwitchDesc", fallback: false },
  { field: "find_process", patch: "findProcess", title: "settings.findProcess", desc: "settings.findProcessDesc", fallback: true },
];

/** Language, looks, tray picture and start-up and close behaviour; every change saves at once. */
export function AppTab({ frame }: { frame: SettingsFrame }) {
  const { t } = useI18n();
  return (
    <>
      <section className="card settings-panel settings-app settings-app-card" aria-label={t("settings.tabApp")}>
        <div className="settings-col settings-app-col">
          <LanguageRow />
          <SettingToggles toggles={APP_TOGGLES} />
        </div>
        <div className="settings-col settings-app-col">
          <ThemeRow />
          <GlassFrostRow />
          <AccentRow />
          <GlowRow />
          <HeroStyleRow />
          <div className="settings-row settings-tray-icon-row settings-duo-col">
            <div className="settings-row-text">
              <div className="settings-row-title">{t("settings.trayIcon")}</div>
            </div>
            <TrayIconPicker
              value={frame.settings?.tray_icon}
              disabled={frame.busy}
              ariaLabel={t("settings.trayIcon")}
              onChange={(trayIcon) => void frame.saveSettingsPatch({ trayIcon })}
            />
          </div>
        </div>
      </section>
      <p className="settings-panel-note muted">{t("settings.toggleSaveNote")}</p>
    </>
  );
}
