import { useEffect, useMemo, useRef, useState, type FormEvent } from "react";
import { hasFileDialog, openFileDialog } from "../../api/app";
import { errorText } from "../../api/client";
import { readImportFile } from "../../api/subscriptions";
import { Dialog } from "../../components/Dialog";
import { ErrorDialog } from "../../components/ErrorDialog";
import { Field } from "../../components/Field";
import { GlassButton } from "../../components/GlassButton";
import { GlassSwitchControl } from "../../components/GlassSwitchControl";
import { SegmentedControl } from "../../components/SegmentedControl";
import { useI18n } from "../../i18n/LocaleProvider";
import type { TextKey } from "../../i18n/translate";
import { NodeDraftFields } from "../Nodes/NodeDraftFields";
import {
  buildPayload,
  canSubmit,
  customIntervalInvalid,
  detectCustomConfigKind,
  initialAddConfigState,
  isDuplicateUrl,
  payloadKind,
  type AddConfigInitial,
  type AddConfigPayload,
  type AddConfigState,
  type InputMode,
  type IntervalChoice,
  type PayloadKind,
} from "./addConfig";
import { IMPORT_FILE_FILTERS, readPickedFile } from "./importFile";

export type { AddConfigInitial, AddConfigPayload } from "./addConfig";

type TypeTab = "subscription" | "manual" | "parse" | "custom";

const KIND_TEXT: Record<PayloadKind, { hint: TextKey; namePh: TextKey; tail: TextKey }> = {
  url: { hint: "modal.hintSubscription", namePh: "modal.namePhSubscription", tail: "modal.hintSubNew" },
  custom: { hint: "modal.hintCustom", namePh: "modal.namePhCustom", tail: "modal.hintCustomTail" },
  node: { hint: "modal.hintManual", namePh: "modal.namePhManual", tail: "modal.hintManualTail" },
  text: { hint: "modal.hintParse", namePh: "modal.namePhParse", tail: "modal.hintParseTail" },
};

const DETECTED_TEXT = { singbox: "config.typeSingbox", mihomo: "config.typeMihomo", xray: "config.typeXray" } as const;

const NO_AUTOFIX = { autoCapitalize: "off", autoCorrect: "off", spellCheck: false } as const;

export interface AddConfigModalProps {
  open: boolean;
  busy: boolean;
  /** The owner's command failure, shown inside the dialog. */
  error: string | null;
  onDismissError: () => void;
  initial?: AddConfigInitial | null;
  isEdit?: boolean;
  title?: string;
  submitLabel?: string;
  /** Stored subscription addresses, for the duplicate hint. */
  existingUrls?: readonly string[];
  onClose: () => void;
  onSubmit: (payload: AddConfigPayload) => void;
}

/** Adds a profile (or edits one) from a URL, a hand-filled node, pasted or file-read text, or a custom config. */
export function AddConfigModal(props: AddConfigModalProps) {
  if (!props.open) return null;
  return <OpenAddConfigModal {...props} />;
}

function OpenAddConfigModal({
  busy,
  error,
  onDismissError,
  initial,
  isEdit = false,
  title,
  submitLabel,
  existingUrls = [],
  onClose,
  onSubmit,
}: AddConfigModalProps) {
  const { t } = useI18n();
  const [state, setState] = useState<AddConfigState>(() => initialAddConfigState(initial));
  const urlInput = useRef<HTMLInputElement | null>(null);
  const fileInput = useRef<HTMLInputElement | null>(null);
  const [nativeDialog, setNativeDialog] = useState<boolean | null>(null);
  useEffect(() => {
    let live = true;
    void hasFileDialog().then((has) => live && setNativeDialog(has));
    return () => {
      live = false;
    };
  }, []);
  const closeIfIdle = () => {
    if (!busy) onClose();
  };

  // A new record while open starts the dialog over; the first one is already in.
  const seenInitial = useRef(initial);
  useEffect(() => {
    if (seenInitial.current === initial) return;
    seenInitial.current = initial;
    setState(initialAddConfigState(initial));
  }, [initial]);

  const edit = (patch: Partial<AddConfigState>) => setState((s) => ({ ...s, ...patch }));
  const kind = payloadKind(state);
  const texts = KIND_TEXT[kind];
  const tab: TypeTab = state.type === "local" ? (state.localKind === "node" ? "manual" : "parse") : state.type;

  useEffect(() => {
    if (kind === "url") urlInput.current?.focus();
    // Only on opening: the type switch should not steal focus from the tabs.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const duplicate = kind === "url" && isDuplicateUrl(state.url, existingUrls);
  const detected = useMemo(
    () => (kind === "custom" && state.content.trim() !== "" ? { kind: detectCustomConfigKind(state.content) } : null),
    [kind, state.content],
  );
  const intervalInvalid = kind === "url" && customIntervalInvalid(state);
  const allowed = canSubmit(state, busy);

  const chooseTab = (next: TypeTab) => {
    if (next === "manual") edit({ type: "local", localKind: "node" });
    else if (next === "parse") edit({ type: "local", localKind: "multi" });
    else edit({ type: next });
  };

  // Only the file's text goes to the program, never the file itself. Without
  // a window there is no native dialog: the page's own file input picks the
  // file and the page reads it, under the program's own cap.
  const browse = async () => {
    edit({ localError: null });
    if (nativeDialog === false) {
      fileInput.current?.click();
      return;
    }
    try {
      const path = await openFileDialog({ filters: IMPORT_FILE_FILTERS });
      if (path === null) return;
      const text = await readImportFile(path);
      edit({ content: text, filePath: path, inputMode: "paste" });
    } catch (failure) {
      edit({ localError: errorText(failure) });
    }
  };

  const picked = (files: FileList | null) => {
    const file = files?.[0];
    if (fileInput.current) fileInput.current.value = "";
    if (!file) return;
    readPickedFile(file).then(
      (text) => edit({ content: text, filePath: file.name, inputMode: "paste" }),
      (failure) => edit({ localError: errorText(failure) }),
    );
  };

  const submit = (event: FormEvent) => {
    event.preventDefault();
    if (!allowed) return;
    onSubmit(buildPayload(state));
  };

  const submitText = busy
    ? t(isEdit ? "common.saving" : "modal.importing")
    : (submitLabel ?? t(isEdit ? "common.save" : "common.add"));

  return (
    <Dialog
      className="config-add-modal"
      title={title ?? t(isEdit ? "modal.editTitle" : "modal.addTitle")}
      titleId="config-modal-title"
      onClose={closeIfIdle}
      closeDisabled={busy}
      onBody
    >
      <form className="modal-body" onSubmit={submit}>
        <div className="field">
          <span>{t("modal.type")}</span>
          <SegmentedControl<TypeTab>
            ariaLabel={t("modal.typeAria")}
            disabled={busy}
            value={tab}
            onChange={chooseTab}
            options={[
              { value: "subscription", label: t("modal.tabSubscription") },
              { value: "manual", label: t("modal.tabManual") },
              { value: "parse", label: t("modal.tabParse") },
              { value: "custom", label: t("modal.tabCustom") },
            ]}
          />
          <div className="field-hint muted">{t(texts.hint)}</div>
        </div>
        <Field label={t("modal.name")}>
          {(id) => (
            <input
              id={id}
              className="config-add-name"
              value={state.name}
              disabled={busy}
              placeholder={t(texts.namePh)}
              onChange={(e) => edit({ name: e.target.value })}
            />
          )}
        </Field>

        {state.type === "subscription" && (
          <>
            <Field label={t("modal.urlLabel")}>
              {(id) => (
                <>
                  <input
                    id={id}
                    ref={urlInput}
                    className="config-add-url"
                    value={state.url}
                    disabled={busy}
                    placeholder="https://…"
                    {...NO_AUTOFIX}
                    aria-describedby={duplicate ? `${id}-warning` : undefined}
                    onChange={(e) => edit({ url: e.target.value })}
                  />
                  {duplicate && (
                    <div id={`${id}-warning`} className="field-hint field-warning" role="status">
                      {t("modal.duplicateUrlInfo")}
                    </div>
                  )}
                </>
              )}
            </Field>
            <div className="via-proxy-row">
              <div>
                <div className="sys-proxy-title">{t("modal.viaProxy")}</div>
                <div className="sys-proxy-desc">{t("modal.viaProxyDesc")}</div>
              </div>
              <GlassSwitchControl
                checked={state.viaProxy}
                disabled={busy}
                title={t("modal.viaProxy")}
                onChange={(viaProxy) => edit({ viaProxy })}
              />
            </div>
            <div className="field">
              <span>{t("modal.autoUpdate")}</span>
              <SegmentedControl<IntervalChoice>
                ariaLabel={t("modal.autoUpdateAria")}
                disabled={busy}
                value={state.interval}
                onChange={(interval) => edit({ interval })}
                options={[
                  { value: "disabled", label: t("modal.intervalDisabled") },
                  { value: "1h", label: t("modal.interval1h") },
                  { value: "12h", label: t("modal.interval12h") },
                  { value: "24h", label: t("modal.interval24h") },
                  { value: "custom", label: t("modal.intervalCustom") },
                ]}
              />
            </div>
            {state.interval === "custom" && (
              <Field label={t("modal.customInterval")}>
                {(id) => (
                  <>
                    <input
                      id={id}
                      className="config-add-minutes"
                      type="number"
                      min={1}
                      step={1}
                      inputMode="numeric"
                      value={state.customMinutes}
                      disabled={busy}
                      placeholder={t("modal.customIntervalPh")}
                      aria-describedby={intervalInvalid ? `${id}-warning` : undefined}
                      onChange={(e) => edit({ customMinutes: e.target.value })}
                    />
                    {intervalInvalid && (
                      <div id={`${id}-warning`} className="field-warning" role="status">
                        {t("modal.customIntervalInvalid")}
                      </div>
                    )}
                  </>
                )}
              </Field>
            )}
            <Field label={t("modal.userAgent")}>
              {(id) => (
                <input
                  id={id}
                  className="config-add-agent"
                  value={state.userAgent}
                  disabled={busy}
                  placeholder="brevanto-proxy/0.1 clash-verge/v2.5 flclash/1"
                  {...NO_AUTOFIX}
                  onChange={(e) => edit({ userAgent: e.target.value })}
                />
              )}
            </Field>
          </>
        )}

        {kind === "node" && <NodeDraftFields value={state.draft} disabled={busy} onChange={(draft) => edit({ draft })} />}

        {(kind === "custom" || kind === "text") && (
          <>
            <div className="field">
              <span>{t("modal.inputMode")}</span>
              <SegmentedControl<InputMode>
                ariaLabel={t("modal.inputModeAria")}
                disabled={busy}
                value={state.inputMode}
                onChange={(inputMode) => edit({ inputMode })}
                options={[
                  { value: "paste", label: t("modal.modePaste") },
                  { value: "file", label: t("modal.modeFile") },
                ]}
              />
            </div>
            {state.inputMode === "file" && (
              <Field label={t("modal.copyFile")}>
                {(id) => (
                  <div className="file-row">
                    <input id={id} className="config-add-path" readOnly value={state.filePath} placeholder={t("modal.copyFilePh")} />
                    <GlassButton className="secondary" disabled={busy || nativeDialog === null} onClick={() => void browse()}>
                      {t("modal.browse")}
                    </GlassButton>
                    <input
                      ref={fileInput}
                      type="file"
                      hidden
                      accept=".json,.yaml,.yml,.txt,.conf"
                      onChange={(e) => picked(e.target.files)}
                    />
                  </div>
                )}
              </Field>
            )}
            <Field label={t(kind === "custom" ? "modal.contentCustom" : "modal.content")}>
              {(id) => (
                <textarea
                  id={id}
                  className="config-paste"
                  rows={kind === "custom" ? 12 : 8}
                  value={state.content}
                  disabled={busy}
                  placeholder={t(kind === "custom" ? "modal.contentPhCustom" : "modal.contentPhParse")}
                  {...NO_AUTOFIX}
                  onChange={(e) => edit({ content: e.target.value })}
                />
              )}
            </Field>
            {detected &&
              (detected.kind ? (
                <div className="field-hint detect-ok" role="status">
                  {t("modal.detectedAs", { kind: t(DETECTED_TEXT[detected.kind]) })}
                </div>
              ) : (
                <div className="field-hint field-warning" role="status">
                  {t("modal.detectUnknown")}
                </div>
              ))}
          </>
        )}

        <div className="hint">{t(kind === "url" && isEdit ? "modal.hintSubEdit" : texts.tail)}</div>
        {error !== null && <ErrorDialog message={error} onClose={onDismissError} />}
        {state.localError !== null && <div className="form-error">{state.localError}</div>}
        <div className="modal-footer">
          <GlassButton disabled={busy} onClick={onClose}>
            {t("common.cancel")}
          </GlassButton>
          <GlassButton type="submit" variant="primary" disabled={!allowed}>
            {submitText}
          </GlassButton>
        </div>
      </form>
    </Dialog>
  );
}
