import { Field } from "../../../components/Field";
import { GlassSwitchControl } from "../../../components/GlassSwitchControl";
import { SolidSelect } from "../../../components/SolidSelect";
import { useI18n } from "../../../i18n/LocaleProvider";
import type { SettingsFrame } from "../settingsFrame";
import { DEFAULT_SIDECAR_PORT, PROTOCOL_ROWS, protocolCoresAfter, shownProtocolChoice, sidecarPortToSend } from "./coreModel";
import type { CoreVersionsState } from "./useCoreVersions";
import "./core.css";

const CORE_LABELS: Record<string, string> = { xray: "Xray", mihomo: "mihomo" };

/** The cores tab: TLS fragmentation per core, and protocols handed to a sidecar core. */
export function MultiCoreTab({
  frame,
  cores,
}: {
  frame: SettingsFrame;
  cores: CoreVersionsState;
}) {
  const { t } = useI18n();
  const settings = frame.settings;
  if (!settings) return null;
  const portText = cores.sidecarPortDraft ?? String(settings.sidecar_port ?? DEFAULT_SIDECAR_PORT);
  const setPortText = cores.setSidecarPortDraft;
  const custom = frame.customConfig;
  const enabled = settings.multi_core_enabled === true;
  const singbox = (settings.core_type ?? "singbox") === "singbox";
  const save = frame.saveSettingsPatch;

  const commitPort = () => {
    const port = sidecarPortToSend(portText, settings.sidecar_port);
    if (port === null) {
      setPortText(null);
      return;
    }
    setPortText(String(port));
    void save({ sidecarPort: port });
  };

  return (
    <section className="settings-panel multicore-panel" aria-label={t("names.coreSettings")}>
      <div className="card sidecar-card">
        <div className="via-proxy-row">
          <div>
            <strong>{t("settings.tlsFragment")}</strong>
            <div className="muted sidecar-desc">{t("settings.tlsFragmentDesc")}</div>
          </div>
        </div>
        <div className="sidecar-body">
          <div className="multicore-grid">
            <div className="multicore-row">
              <span>sing-box</span>
              <GlassSwitchControl
                checked={settings.tls_fragment_singbox === true}
                title={t("settings.tlsFragmentSingbox")}
                disabled={custom}
                onChange={(on) => void save({ tlsFragmentSingbox: on })}
              />
            </div>
            <div className="multicore-row">
              <span>Xray</span>
              <GlassSwitchControl
                checked={settings.tls_fragment_xray === true}
                title={t("settings.tlsFragmentXray")}
                disabled={custom}
                onChange={(on) => void save({ tlsFragmentXray: on })}
              />
            </div>
          </div>
          <div className="field-hint muted">{t("settings.tlsFragmentHint")}</div>
        </div>
      </div>

      <div className="card sidecar-card">
        <div className="via-proxy-row">
          <div>
            <strong>{t("settings.multiCore")}</strong>
            {enabled && (
              <span className={`pill sidecar-pill${cores.sidecarRunning ? " ok" : ""}`}>
                {cores.sidecarRunning ? t("settings.multiCoreRunning") : t("settings.multiCoreIdle")}
              </span>
            )}
            <div className="muted sidecar-desc">{t("settings.multiCoreDesc")}</div>
          </div>
          <GlassSwitchControl
            checked={enabled}
            title={t("settings.multiCore")}
            disabled={custom || !singbox}
            onChange={(on) => void save({ multiCoreEnabled: on })}
          />
        </div>
        {!singbox && <div className="field-hint sidecar-warn">{t("settings.multiCoreSingboxOnly")}</div>}
        {enabled && (
          <div className="sidecar-body">
            <div className="multicore-grid">
              {PROTOCOL_ROWS.map((row) => (
                <div key={row.protocol} className="multicore-row" data-protocol={row.protocol}>
                  <code>{row.label}</code>
                  <SolidSelect
                    aria-label={row.label}
                    value={shownProtocolChoice(settings.protocol_cores, row)}
                    disabled={custom}
                    options={[
                      { value: "auto", label: t(row.autoLabel) },
                      ...row.cores.map((core) => ({ value: core, label: CORE_LABELS[core] })),
                    ]}
                    onChange={(choice) =>
                      void save({ protocolCores: protocolCoresAfter(settings.protocol_cores, row.protocol, choice) })
                    }
                  />
                </div>
              ))}
            </div>
            <div className="field-hint muted">{t("settings.multiCoreTableHint")}</div>
            {(settings.protocol_cores ?? []).length === 0 && (
              <div className="field-hint sidecar-warn">{t("settings.multiCoreNoProtocols")}</div>
            )}
            <Field className="field field-inline" label={t("settings.multiCorePort")}>
              {(id) => (
                <>
                  <input
                    id={id}
                    className="mono"
                    inputMode="numeric"
                    value={portText}
                    aria-describedby={`${id}-hint`}
                    onChange={(event) => setPortText(event.target.value)}
                    onBlur={commitPort}
                    onKeyDown={(event) => {
                      if (event.key === "Enter") event.currentTarget.blur();
                    }}
                  />
                  <span id={`${id}-hint`} className="field-hint muted">
                    {t("settings.multiCorePortHint")}
                  </span>
                </>
              )}
            </Field>
          </div>
        )}
      </div>
    </section>
  );
}
