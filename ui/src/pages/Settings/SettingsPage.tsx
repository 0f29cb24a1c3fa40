import { useState } from "react";
import { PageHeader } from "../../components/PageHeader";
import { SegmentedControl } from "../../components/SegmentedControl";
import { useI18n } from "../../i18n/LocaleProvider";
import { AccentRow, LanguageRow, LookRows, ThemeRow } from "./AppearanceSettings";
import { SettingToggles, type ToggleDef } from "./SettingToggles";
import { DnsTab } from "./dns/DnsTab";
import { HostsTab } from "./dns/HostsTab";

type SettingsTab = "app" | "dns" | "hosts";

const STARTUP_TOGGLES: ReadonlyArray<ToggleDef> = [
  { field: "launch_at_login", patch: "launchAtLogin", title: "settings.launchAtLogin", desc: "settings.launchAtLoginDesc", fallback: false },
  { field: "silent_start", patch: "silentStart", title: "settings.silentStart", desc: "settings.silentStartDesc", fallback: false },
  { field: "auto_start_proxy", patch: "autoStartProxy", title: "settings.autoStartProxy", desc: "settings.autoStartProxyDesc", fallback: false },
  { field: "close_to_tray", patch: "closeToTray", title: "settings.closeToTray", desc: "settings.closeToTrayDesc", fallback: true },
];

/** Application preferences, and the DNS and hosts tabs. */
export default function SettingsPage() {
  const { t } = useI18n();
  const [tab, setTab] = useState<SettingsTab>("app");
  const hint = tab === "dns" ? "settings.hintDns" : tab === "hosts" ? "settings.hintHosts" : "settings.hintApp";
  return (
    <div className="page settings-page settings-wide">
      <PageHeader title={t("settings.title")} desc={t(hint)} />
      <SegmentedControl
        value={tab}
        ariaLabel="Settings sections"
        options={[
          { value: "app", label: t("settings.tabApp") },
          { value: "dns", label: t("settings.tabDns") },
          { value: "hosts", label: t("settings.tabHosts") },
        ]}
        onChange={setTab}
      />
      <div key={tab} className={`page-enter${tab === "dns" ? " settings-scroll-embed" : ""}`}>
        {tab === "app" && <AppPanel />}
        {tab === "dns" && <DnsTab />}
        {tab === "hosts" && <HostsTab />}
      </div>
    </div>
  );
}

function AppPanel() {
  const { t } = useI18n();
  return (
    <>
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
    </>
  );
}
