import { useCallback, useEffect, useMemo, useRef, useState, type ComponentType } from "react";
import { errorText } from "../../api/client";
import { getSettings, patchSettings } from "../../api/settings";
import type { AppSettings, SettingsPatch } from "../../api/types";
import { ErrorDialog } from "../../components/ErrorDialog";
import { PageHeader } from "../../components/PageHeader";
import { SegmentedControl } from "../../components/SegmentedControl";
import { useHiddenTabs } from "../../hooks/useHiddenTabs";
import { useI18n } from "../../i18n/LocaleProvider";
import type { TextKey } from "../../i18n/translate";
import { AppTab } from "./AppTab";
import { PortsTab } from "./PortsTab";
import { ChainTab } from "./chain/ChainTab";
import { MultiCoreTab } from "./core/MultiCoreTab";
import { VersionTab } from "./core/VersionTab";
import { useCoreVersions, type CoreVersionsState } from "./core/useCoreVersions";
import { DnsTab } from "./dns/DnsTab";
import { HostsTab } from "./dns/HostsTab";
import { RulesTab } from "./rules/RulesTab";
import { isCustomConfig, type SettingsFrame } from "./settingsFrame";
import { usePortsForm, type PortsFormState } from "./usePortsForm";
import "./settings.css";

export interface SettingsPanelProps {
  frame: SettingsFrame;
  ports: PortsFormState;
  cores: CoreVersionsState;
}

interface SettingsTab {
  id: string;
  label: TextKey;
  hint: TextKey;
  Panel: ComponentType<SettingsPanelProps>;
  /** Reads the frame's settings and waits for them. */
  needsSettings: boolean;
  /** Unavailable while a custom core configuration runs. */
  generatedOnly: boolean;
  /** The panel's container class beside `page-enter`. */
  containerClass: string;
  /** Shows the frame's error dialog; the other tabs report their own failures or none. */
  frameErrors?: boolean;
}

// The tabs in their order. A tab that owns its data (rules, DNS, hosts) shows
// its own errors and ignores the frame's settings.
const TABS: ReadonlyArray<SettingsTab> = [
  {
    id: "app",
    label: "settings.tabApp",
    hint: "settings.hintApp",
    Panel: ({ frame }) => <AppTab frame={frame} />,
    needsSettings: true,
    generatedOnly: false,
    containerClass: "settings-app-page",
    frameErrors: true,
  },
  {
    id: "ports",
    label: "settings.tabPorts",
    hint: "settings.hintPorts",
    Panel: PortsTab,
    needsSettings: true,
    generatedOnly: false,
    containerClass: "settings-ports-page",
    frameErrors: true,
  },
  {
    id: "rules",
    label: "settings.tabRules",
    hint: "settings.hintRules",
    Panel: () => <RulesTab embedded />,
    needsSettings: false,
    generatedOnly: true,
    containerClass: "settings-scroll-embed",
  },
  {
    id: "chain",
    label: "settings.tabChain",
    hint: "settings.hintChain",
    Panel: () => <ChainTab />,
    needsSettings: false,
    generatedOnly: true,
    containerClass: "settings-scroll-embed",
  },
  {
    id: "multiCore",
    label: "settings.tabMultiCore",
    hint: "settings.hintMultiCore",
    Panel: ({ frame, cores }) => <MultiCoreTab frame={frame} cores={cores} />,
    needsSettings: true,
    generatedOnly: true,
    containerClass: "settings-scroll-embed",
  },
  {
    id: "dns",
    label: "settings.tabDns",
    hint: "settings.hintDns",
    Panel: () => <DnsTab />,
    needsSettings: false,
    generatedOnly: true,
    containerClass: "settings-scroll-embed",
  },
  {
    id: "hosts",
    label: "settings.tabHosts",
    hint: "settings.hintHosts",
    Panel: () => <HostsTab />,
    needsSettings: false,
    generatedOnly: true,
    containerClass: "",
  },
  {
    id: "core",
    label: "settings.tabCore",
    hint: "settings.hintCore",
    Panel: ({ frame, cores }) => <VersionTab frame={frame} cores={cores} />,
    needsSettings: true,
    generatedOnly: false,
    containerClass: "",
    frameErrors: true,
  },
];

/** The settings page: one tab strip over the application, ports and rules panels. */
export default function SettingsPage() {
  const { t } = useI18n();
  const [chosen, setChosen] = useState<string>("app");
  const [settings, setSettings] = useState<AppSettings | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const customConfig = isCustomConfig(settings);
  const tabStrip = useRef<HTMLDivElement | null>(null);

  useEffect(() => {
    let live = true;
    getSettings().then(
      (loaded) => live && setSettings(loaded),
      (failure: unknown) => live && setError(errorText(failure)),
    );
    return () => {
      live = false;
    };
  }, []);

  const saveSettingsPatch = useCallback(async (patch: SettingsPatch) => {
    setError(null);
    try {
      setSettings(await patchSettings(patch));
    } catch (failure) {
      setError(errorText(failure));
      await getSettings().then(setSettings, () => undefined);
    }
  }, []);

  const frame: SettingsFrame = useMemo(
    () => ({ settings, setSettings, saveSettingsPatch, setError, busy, setBusy, customConfig }),
    [settings, saveSettingsPatch, busy, customConfig],
  );
  const ports = usePortsForm(frame, t);

  const available = TABS.filter((tab) => !(customConfig && tab.generatedOnly)).map((tab) => tab.id);
  const shown = TABS.find((tab) => tab.id === chosen && available.includes(tab.id)) ?? TABS[0];
  const cores = useCoreVersions(frame, shown.id, t);
  const tabButton = (row: HTMLElement, id: string) =>
    row.querySelectorAll<HTMLElement>(".glass-seg-btn")[TABS.findIndex((tab) => tab.id === id)] ?? null;
  const { hidden, scroll } = useHiddenTabs(tabStrip, shown.id, tabButton);

  useEffect(() => {
    if (customConfig && TABS.find((tab) => tab.id === chosen)?.generatedOnly) setChosen("app");
  }, [customConfig, chosen]);

  const choose = (id: string) => {
    if (!available.includes(id)) return;
    setChosen(id);
    setError(null);
  };

  const waiting = shown.needsSettings && settings === null;
  const customTitles = Object.fromEntries(
    TABS.filter((tab) => tab.generatedOnly).map((tab) => [tab.id, t("config.customDisabled")]),
  );
  const Panel = shown.Panel;
  return (
    <div className="page settings-page settings-wide">
      <PageHeader title={t("settings.title")} desc={t(shown.hint)} />
      {/* The signs of tabs out of sight, as the top navigation has them: for the pointer; Tab and the arrows reach every tab. */}
      <div className="settings-tabs-bar">
        {hidden.before && (
          <span className="tab-row-more before" aria-hidden="true" onClick={() => scroll(-1)}>
            ‹
          </span>
        )}
        <div className="settings-tabs" ref={tabStrip}>
          {/* Left and Right choose the next tab only here, as on any tab strip: elsewhere they belong to the control that has focus. */}
          <SegmentedControl
            arrows="choose"
            ariaLabel={t("settings.sectionsAria")}
            value={shown.id}
            options={TABS.map((tab) => ({ value: tab.id, label: t(tab.label) }))}
            disabledValues={TABS.filter((tab) => !available.includes(tab.id)).map((tab) => tab.id)}
            titles={customConfig ? customTitles : undefined}
            onChange={choose}
          />
        </div>
        {hidden.after && (
          <span className="tab-row-more after" aria-hidden="true" onClick={() => scroll(1)}>
            ›
          </span>
        )}
      </div>
      {error !== null && shown.frameErrors && <ErrorDialog message={error} onClose={() => setError(null)} />}
      {waiting && error === null && <div className="page empty">{t("common.loading")}</div>}
      {!waiting && (
        <div key={shown.id} className={`page-enter ${shown.containerClass}`}>
          <Panel frame={frame} ports={ports} cores={cores} />
        </div>
      )}
    </div>
  );
}
