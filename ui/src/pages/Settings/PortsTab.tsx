import { useId, useRef, useState, type FormEvent } from "react";
import { errorText } from "../../api/client";
import { regenerateApiSecret } from "../../api/settings";
import type { ExtraInbound } from "../../api/types";
import { Dialog } from "../../components/Dialog";
import { Field } from "../../components/Field";
import { GlassButton } from "../../components/GlassButton";
import { SaveCancelFooter } from "../../components/SaveCancelFooter";
import { GlassSwitchControl } from "../../components/GlassSwitchControl";
import { SegmentedControl } from "../../components/SegmentedControl";
import { SolidSelect } from "../../components/SolidSelect";
import { useSelectorDismiss } from "../../hooks/useDismiss";
import { menuTrigger } from "../../hooks/useMenuKeyboard";
import { copyText } from "../../lib/clipboard";
import { useI18n } from "../../i18n/LocaleProvider";
import type { SettingsFrame } from "./settingsFrame";
import { MAX_EXTRA_INBOUNDS, type PortsFormState } from "./usePortsForm";

const COPIED_MS = 1500;
const TUN_STACKS = ["mixed", "system", "gvisor"] as const;

function SwitchRow(props: { title: string; desc: string; checked: boolean; disabled: boolean; onChange: (v: boolean) => void }) {
  return (
    <div className="via-proxy-row field-span-2">
      <div>
        <div className="sys-proxy-title">{props.title}</div>
        <div className="sys-proxy-desc muted">{props.desc}</div>
      </div>
      <GlassSwitchControl checked={props.checked} disabled={props.disabled} title={props.title} onChange={props.onChange} />
    </div>
  );
}

interface InboundDraft {
  id: string | null;
  kind: "mixed" | "http";
  port: string;
  allowLan: boolean;
  error: string | null;
}

function newInboundId(): string {
  return "in-" + Math.random().toString(36).slice(2, 10);
}

/** Local listeners and capture options, saved whole a moment after the last change. */
export function PortsTab({ frame, ports }: { frame: SettingsFrame; ports: PortsFormState }) {
  const { t } = useI18n();
  const { form, update } = ports;
  const { settings, busy, customConfig } = frame;
  const [draft, setDraft] = useState<InboundDraft | null>(null);
  const [menu, setMenu] = useState<string | null>(null);
  const [copied, setCopied] = useState(false);
  const secretId = useId();
  useSelectorDismiss(menu !== null, "[data-inbound-menu]", () => setMenu(null));
  const xray = settings?.core_type === "xray";
  const secret = settings?.clash_api_secret ?? "";

  const submitInbound = (event: FormEvent) => {
    event.preventDefault();
    if (!draft) return;
    const port = Number(draft.port);
    if (draft.port.trim() === "" || !Number.isInteger(port) || port < 1 || port > 65535) {
      setDraft({ ...draft, error: t("settings.invalidExtraPort") });
      return;
    }
    const taken = form.extraInbounds.filter((x) => x.id !== draft.id).map((x) => x.port);
    taken.push(settings?.mixed_port ?? 0, settings?.api_port ?? 0);
    if (taken.includes(port)) {
      setDraft({ ...draft, error: t("settings.dupPort", { n: port }) });
      return;
    }
    const record: ExtraInbound = { id: draft.id ?? newInboundId(), kind: draft.kind, port, allow_lan: draft.allowLan };
    update({
      extraInbounds: draft.id
        ? form.extraInbounds.map((x) => (x.id === draft.id ? record : x))
        : [...form.extraInbounds, record],
    });
    setDraft(null);
  };

  const regenerate = () => {
    frame.setError(null);
    frame.setBusy(true);
    regenerateApiSecret()
      .then(frame.setSettings, (failure: unknown) => frame.setError(errorText(failure)))
      .finally(() => frame.setBusy(false));
  };

  const copySecret = () => {
    if (!secret) return;
    copyText(secret).then(
      () => {
        setCopied(true);
        setTimeout(() => setCopied(false), COPIED_MS);
      },
      (failure: unknown) => frame.setError(errorText(failure)),
    );
  };

  return (
    <section className="settings-panel" aria-label={t("settings.tabPorts")}>
      <div className="settings-ports-columns">
        <div className="card settings-form settings-form-grid">
          <Field className="field field-inline field-span-2" label={t("settings.mixedPort")}>
            {(id) => (
              <>
                <input
                  id={id}
                  className="ports-mixed"
                  value={form.mixedPort}
                  inputMode="numeric"
                  disabled={customConfig}
                  aria-describedby={`${id}-hint`}
                  onChange={(e) => update({ mixedPort: e.target.value })}
                />
                <span id={`${id}-hint`} className="field-hint muted">
                  {t("settings.mixedPortHint")}
                </span>
              </>
            )}
          </Field>
          <SwitchRow
            title={t("settings.allowLan")}
            desc={t("settings.allowLanDesc")}
            checked={form.allowLan}
            disabled={busy || customConfig}
            onChange={(v) => update({ allowLan: v })}
          />
          <Field className="field field-span-2" label={t("settings.probeUrl")}>
            {(id) => <input id={id} value={form.probeUrl} placeholder="https://…" onChange={(e) => update({ probeUrl: e.target.value })} />}
          </Field>
          <div className="field field-span-2">
            <span>{t("settings.tunStack")}</span>
            <SolidSelect
              value={form.tunStack}
              options={TUN_STACKS.map((v) => ({ value: v, label: v }))}
              onChange={(v) => update({ tunStack: v })}
              aria-label={t("settings.tunStack")}
            />
            <span className="field-hint muted">
              {t("settings.tunStackHint")} <span className="mono">{t(settings?.tun_enabled ? "common.enabled" : "common.disabled")}</span>
            </span>
          </div>
          <SwitchRow
            title={t("settings.tunIpv6")}
            desc={t("settings.tunIpv6Desc")}
            checked={form.tunIpv6}
            disabled={busy}
            onChange={(v) => update({ tunIpv6: v })}
          />
          <SwitchRow
            title={t("settings.blockQuic")}
            desc={t("settings.blockQuicDesc")}
            checked={form.blockQuic}
            disabled={busy}
            onChange={(v) => update({ blockQuic: v })}
          />
          <SwitchRow
            title={t("settings.bypassLan")}
            desc={t("settings.bypassLanDesc")}
            checked={form.bypassLan}
            disabled={busy}
            onChange={(v) => update({ bypassLan: v })}
          />
          <div className="field-divider field-span-2" />
          <Field
            className="field field-inline field-span-2"
            label={
              <>
                {t("settings.apiPort")} <span className="field-badge field-badge-warn">{t("settings.apiPortBadge")}</span>
              </>
            }
          >
            {(id) => (
              <>
                <input
                  id={id}
                  className="ports-api"
                  value={form.apiPort}
                  inputMode="numeric"
                  disabled={customConfig}
                  aria-describedby={`${id}-hint`}
                  onChange={(e) => update({ apiPort: e.target.value })}
                />
                <span id={`${id}-hint`} className="field-hint field-hint-warn">
                  {t("settings.apiPortHint")}
                </span>
              </>
            )}
          </Field>
          <SwitchRow
            title={t("settings.apiSecretEnabled")}
            desc={t("settings.apiSecretEnabledDesc")}
            checked={form.apiSecretEnabled}
            disabled={busy || customConfig || xray}
            onChange={(v) => update({ apiSecretEnabled: v })}
          />
          {!xray && !customConfig && !form.apiSecretEnabled && (
            <div className="field field-span-2">
              <span className="field-hint field-hint-warn ports-secret-off">{t("settings.apiSecretOffWarning")}</span>
            </div>
          )}
          {!xray && form.apiSecretEnabled && (
            <div className="field field-span-2">
              <label htmlFor={secretId}>{t("settings.apiSecret")}</label>
              <div className="api-secret-row">
                <input
                  id={secretId}
                  className="api-secret-input mono"
                  readOnly
                  type="password"
                  value={secret}
                  placeholder={t("settings.apiSecretNone")}
                />
                <GlassButton icon={copied ? "✓" : "⧉"} disabled={!secret} onClick={copySecret}>
                  {t(copied ? "common.copied" : "common.copy")}
                </GlassButton>
                <GlassButton icon="↻" title={t("settings.regenerateSecret")} disabled={busy || customConfig} onClick={regenerate}>
                  {t("settings.regenerateSecret")}
                </GlassButton>
              </div>
              <span className="field-hint muted">{t("settings.apiSecretHint")}</span>
            </div>
          )}
          {ports.banners.length > 0 && (
            <div className="diagnostic-banner-list field-span-2">
              {ports.banners.map((b) => (
                <div key={b.id} className="diagnostic-banner">
                  <div className="diagnostic-banner-issue">{b.issue}</div>
                  <div className="diagnostic-banner-suggestion muted">{b.suggestion}</div>
                </div>
              ))}
            </div>
          )}
        </div>

        <div className="card settings-form settings-inbounds-card">
          <div className="settings-network-card-head">
            <div>
              <strong>{t("settings.extraInbounds")}</strong>
              <div className="muted">{t("settings.extraInboundsDesc")}</div>
            </div>
            <GlassButton
              icon="+"
              className="ports-add-inbound"
              disabled={busy || customConfig || form.extraInbounds.length >= MAX_EXTRA_INBOUNDS}
              onClick={() => setDraft({ id: null, kind: "mixed", port: "", allowLan: false, error: null })}
            >
              {t("settings.addInboundPort")}
            </GlassButton>
          </div>
          <div className="table-wrap inbound-table-wrap">
            <table className="inbound-table" aria-label={t("settings.extraInbounds")}>
              <colgroup>
                <col style={{ width: 100 }} />
                <col />
                <col style={{ width: 60 }} />
              </colgroup>
              <thead>
                <tr>
                  <th>{t("settings.inboundType")}</th>
                  <th>{t("settings.inboundAddr")}</th>
                  <th>
                    <span className="visually-hidden">{t("common.actions")}</span>
                  </th>
                </tr>
              </thead>
              <tbody>
                {form.extraInbounds.length === 0 && (
                  <tr>
                    <td colSpan={3} className="muted inbound-empty">
                      {t("settings.extraInboundsEmpty")}
                    </td>
                  </tr>
                )}
                {form.extraInbounds.map((inbound) => (
                  <tr key={inbound.id} className="inbound-row">
                    <td>
                      <code>{inbound.kind}</code>
                    </td>
                    <td className="mono">
                      {inbound.allow_lan ? "0.0.0.0" : "127.0.0.1"}:{inbound.port}
                    </td>
                    <td>
                      <div className="rule-menu" data-inbound-menu>
                        <button
                          type="button"
                          className="rule-menu-trigger"
                          aria-label={t("common.edit")}
                          {...menuTrigger(menu === inbound.id)}
                          disabled={busy}
                          onClick={() => setMenu(menu === inbound.id ? null : inbound.id)}
                        >
                          ⋮
                        </button>
                        {menu === inbound.id && (
                          <div className="rule-menu-pop open-down" role="menu">
                            <button
                              type="button"
                              role="menuitem"
                              onClick={() => {
                                setMenu(null);
                                setDraft({ id: inbound.id, kind: inbound.kind === "http" ? "http" : "mixed", port: String(inbound.port), allowLan: inbound.allow_lan, error: null });
                              }}
                            >
                              {t("common.edit")}
                            </button>
                            <button
                              type="button"
                              role="menuitem"
                              className="danger"
                              onClick={() => {
                                setMenu(null);
                                update({ extraInbounds: form.extraInbounds.filter((x) => x.id !== inbound.id) });
                              }}
                            >
                              {t("common.delete")}
                            </button>
                          </div>
                        )}
                      </div>
                    </td>
                  </tr>
                ))}
              </tbody>
            </table>
          </div>
        </div>
      </div>

      {draft && <InboundDialog draft={draft} busy={busy} onChange={setDraft} onSubmit={submitInbound} />}
    </section>
  );
}

/** The dialog that adds an extra listener or edits one. */
function InboundDialog({
  draft,
  busy,
  onChange,
  onSubmit,
}: {
  draft: InboundDraft;
  busy: boolean;
  onChange: (draft: InboundDraft | null) => void;
  onSubmit: (event: FormEvent) => void;
}) {
  const { t } = useI18n();
  const portField = useRef<HTMLInputElement | null>(null);
  const title = t(draft.id ? "settings.editInboundTitle" : "settings.addInboundPort");
  return (
    <Dialog className="inbound-modal" title={title} onClose={() => !busy && onChange(null)} closeDisabled={busy} initialFocus={portField}>
      <form className="modal-form" onSubmit={onSubmit}>
        <div className="modal-body">
          <div className="field">
            <span>{t("settings.inboundType")}</span>
            <SegmentedControl
              value={draft.kind}
              options={[
                { value: "mixed", label: "mixed" },
                { value: "http", label: "http" },
              ]}
              disabled={busy}
              onChange={(kind) => onChange({ ...draft, kind })}
            />
          </div>
          <Field label={t("settings.portLabel")}>
            {(id) => (
              <input
                id={id}
                ref={portField}
                className="inbound-port"
                placeholder="8080"
                value={draft.port}
                disabled={busy}
                onChange={(e) => onChange({ ...draft, port: e.target.value })}
              />
            )}
          </Field>
          <SwitchRow
            title={t("settings.allowLan")}
            desc={t("settings.allowLanDesc")}
            checked={draft.allowLan}
            disabled={busy}
            onChange={(v) => onChange({ ...draft, allowLan: v })}
          />
          {draft.error && <div className="form-error">{draft.error}</div>}
        </div>
        <SaveCancelFooter saving={busy} canSave={!busy} onCancel={() => onChange(null)} />
      </form>
    </Dialog>
  );
}
