import { PageHeader } from "../../components/PageHeader";
import { useI18n } from "../../i18n/LocaleProvider";
import { useUiMode } from "../../state/uiMode/UiModeProvider";
import { LanguageRow, ThemeRow } from "../Settings/AppearanceSettings";
import { SettingToggles, type ToggleDef } from "../Settings/SettingToggles";

const TOGGLES: ReadonlyArray<ToggleDef> = [
  { field: "launch_at_login", patch: "launchAtLogin", title: "settings.launchAtLogin", desc: "settings.launchAtLoginDesc", fallback: false },
  { field: "auto_start_proxy", patch: "autoStartProxy", title: "settings.autoStartProxy", desc: "settings.autoStartProxyDesc", fallback: false },
];

export default function SimpleSettingsPage() {
  const { t } = useI18n();
  const { setMode } = useUiMode();
  return (
    <div className="simple-page simple-settings">
      <PageHeader title={t("settings.title")} desc={t("simple.settingsHint")} />
      <section className="card settings-panel" aria-label={t("settings.tabApp")}>
        <LanguageRow />
        <ThemeRow />
        <SettingToggles toggles={TOGGLES} />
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
