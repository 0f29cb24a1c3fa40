import { useRef, useState } from "react";
import { createPortal } from "react-dom";
import { GlassButton } from "../../components/GlassButton";
import { GlassSwitch } from "../../components/GlassSwitch";
import { SegmentedControl } from "../../components/SegmentedControl";
import { useModalFocus } from "../../hooks/useModalFocus";
import { useI18n } from "../../i18n/LocaleProvider";

export type AddKind = "subscription" | "parse" | "custom";

/** What the dialog hands its owner; the owner sends the command. */
export type AddConfigPayload =
  | { kind: "subscription"; name: string; url: string; viaProxy: boolean; autoUpdate: boolean; intervalMin: number; userAgent: string | null }
  | { kind: "parse"; name: string; content: string }
  | { kind: "custom"; name: string; content: string }
  /** A local file: imported as subscription text, or as a custom config when `custom`. */
  | { kind: "file"; name: string; path: string; custom: boolean };

type InputMode = "paste" | "file";

const INTERVALS = [0, 60, 720, 1440] as const;

export interface AddConfigModalProps {
  /** A URL handed over by a deep link, put into the subscription field. */
  initialUrl?: string;
  initialName?: string;
  busy: boolean;
  onSubmit: (payload: AddConfigPayload) => void;
  onClose: () => void;
}

export function AddConfigModal({ initialUrl, initialName, busy, onSubmit, onClose }: AddConfigModalProps) {
  const { t } = useI18n();
  const [kind, setKind] = useState<AddKind>("subscription");
  const [name, setName] = useState(initialName ?? "");
  const [url, setUrl] = useState(initialUrl ?? "");
  const [content, setContent] = useState("");
  const [mode, setMode] = useState<InputMode>("paste");
  const [path, setPath] = useState("");
  const [viaProxy, setViaProxy] = useState(false);
  const [interval, setIntervalMin] = useState<number>(1440);
  const [userAgent, setUserAgent] = useState("");
  const dialog = useRef<HTMLDivElement | null>(null);
  useModalFocus(dialog, onClose);

  const fromFile = kind !== "subscription" && mode === "file";
  const ready = kind === "subscription" ? url.trim() !== "" : fromFile ? path.trim() !== "" : content.trim() !== "";
  const submit = () => {
    if (!ready || busy) return;
    if (kind === "subscription") {
      onSubmit({
        kind,
        name: name.trim(),
        url: url.trim(),
        viaProxy,
        autoUpdate: interval > 0,
        intervalMin: interval > 0 ? interval : 1440,
        userAgent: userAgent.trim() === "" ? null : userAgent.trim(),
      });
    } else if (fromFile) {
      onSubmit({ kind: "file", name: name.trim(), path: path.trim(), custom: kind === "custom" });
    } else {
      onSubmit({ kind, name: name.trim(), content });
    }
  };

  return createPortal(
    <div className="modal-backdrop" onClick={onClose}>
      <div
        ref={dialog}
        className="modal add-config-modal"
        role="dialog"
        aria-modal="true"
        aria-label={t("modal.addTitle")}
        tabIndex={-1}
        onClick={(event) => event.stopPropagation()}
      >
        <div className="modal-header">
          <h2>{t("modal.addTitle")}</h2>
          <button type="button" className="icon-btn" aria-label={t("common.close")} onClick={onClose}>
            ×
          </button>
        </div>
        <div className="modal-body">
          <SegmentedControl
            ariaLabel={t("modal.typeAria")}
            value={kind}
            onChange={(next) => setKind(next as AddKind)}
            options={[
              { value: "subscription", label: t("modal.tabSubscription") },
              { value: "parse", label: t("modal.tabParse") },
              { value: "custom", label: t("modal.tabCustom") },
            ]}
          />
          <label className="field">
            <span>{t("modal.name")}</span>
            <input
              value={name}
              onChange={(e) => setName(e.target.value)}
              placeholder={t(kind === "subscription" ? "modal.namePhSubscription" : kind === "parse" ? "modal.namePhParse" : "modal.namePhCustom")}
            />
          </label>
          {kind === "subscription" ? (
            <>
              <label className="field">
                <span>{t("modal.urlLabel")}</span>
                <input aria-label={t("modal.urlLabel")} value={url} onChange={(e) => setUrl(e.target.value)} placeholder="https://" />
              </label>
              <GlassSwitch checked={viaProxy} onChange={setViaProxy} label={t("modal.viaProxy")} title={t("modal.viaProxyDesc")} />
              <label className="field">
                <span>{t("modal.autoUpdate")}</span>
                <select aria-label={t("modal.autoUpdateAria")} value={interval} onChange={(e) => setIntervalMin(Number(e.target.value))}>
                  {INTERVALS.map((m) => (
                    <option key={m} value={m}>
                      {t(m === 0 ? "modal.intervalDisabled" : m === 60 ? "modal.interval1h" : m === 720 ? "modal.interval12h" : "modal.interval24h")}
                    </option>
                  ))}
                </select>
              </label>
              <label className="field">
                <span>{t("modal.userAgent")}</span>
                <input value={userAgent} onChange={(e) => setUserAgent(e.target.value)} />
              </label>
              <p className="muted">{t("modal.hintSubNew")}</p>
            </>
          ) : (
            <>
              <SegmentedControl
                ariaLabel={t("modal.inputModeAria")}
                value={mode}
                onChange={setMode}
                options={[
                  { value: "paste", label: t("modal.modePaste") },
                  { value: "file", label: t("modal.modeFile") },
                ]}
              />
              {fromFile ? (
                <label className="field">
                  <span>{t("modal.copyFile")}</span>
                  <input aria-label={t("modal.copyFile")} value={path} onChange={(e) => setPath(e.target.value)} placeholder={t("modal.copyFilePh")} />
                </label>
              ) : (
                <label className="field">
                  <span>{t(kind === "custom" ? "modal.contentCustom" : "modal.content")}</span>
                  <textarea
                    aria-label={t(kind === "custom" ? "modal.contentCustom" : "modal.content")}
                    rows={8}
                    value={content}
                    onChange={(e) => setContent(e.target.value)}
                    placeholder={t(kind === "custom" ? "modal.contentPhCustom" : "modal.contentPhParse")}
                  />
                </label>
              )}
            </>
          )}
        </div>
        <div className="modal-footer">
          <GlassButton onClick={onClose}>{t("common.cancel")}</GlassButton>
          <GlassButton variant="primary" disabled={!ready || busy} onClick={submit}>
            {busy ? t("modal.importing") : t("common.add")}
          </GlassButton>
        </div>
      </div>
    </div>,
    document.body,
  );
}
