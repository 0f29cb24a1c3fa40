import { useEffect, useRef, useState, type FormEvent } from "react";
import { createPortal } from "react-dom";
import { hasFileDialog, openFileDialog } from "../../api/app";
import { readImportFile } from "../../api/subscriptions";
import type { ManualNodeDraft } from "../../api/types";
import { ErrorDialog } from "../../components/ErrorDialog";
import { GlassButton } from "../../components/GlassButton";
import { GlassSwitchControl } from "../../components/GlassSwitchControl";
import { SegmentedControl } from "../../components/SegmentedControl";
import { useModalFocus } from "../../hooks/useModalFocus";
import { useI18n } from "../../i18n/LocaleProvider";
import { NodeDraftFields, defaultNodeDraft, isNodeDraftValid } from "../Nodes/NodeDraftFields";
import { IMPORT_FILE_FILTERS, readPickedFile } from "./importFile";

export type PayloadKind = "url" | "node" | "text" | "custom";

/** What the dialog hands its owner; the owner sends the command. */
export interface AddConfigPayload {
  name: string;
  kind: PayloadKind;
  viaProxy: boolean;
  autoUpdate: boolean;
  autoUpdateIntervalMin: number;
  url?: string;
  userAgent?: string;
  content?: string;
  node?: ManualNodeDraft;
}

/** A record to prefill the dialog with: a profile being edited, or a link handed to the program. */
export interface AddConfigInitial {
  kind?: "url" | "file" | "text" | "node" | "custom";
  name?: string;
  url?: string | null;
  content?: string | null;
  uri?: string | null;
  node?: ManualNodeDraft | null;
  viaProxy?: boolean | null;
  userAgent?: string | null;
  autoUpdate?: boolean | null;
  autoUpdateIntervalMin?: number | null;
}

type AddType = "subscription" | "local" | "custom";
type LocalKind = "node" | "multi";
type Tab = "subscription" | "manual" | "parse" | "custom";
type Interval = "disabled" | "1h" | "12h" | "24h" | "custom";

const DEFAULT_INTERVAL_MIN = 1440;
const CHOICE_MINUTES: Record<"1h" | "12h" | "24h", number> = { "1h": 60, "12h": 720, "24h": 1440 };

interface State {
  type: AddType;
  localKind: LocalKind;
  name: string;
  url: string;
  content: string;
  inputMode: "paste" | "file";
  draft: ManualNodeDraft;
  viaProxy: boolean;
  interval: Interval;
  customMinutes: string;
  userAgent: string;
  filePath: string;
  localError: string | null;
}

function openingState(initial: AddConfigInitial | null | undefined): State {
  const state: State = {
    type: "subscription",
    localKind: "node",
    name: "",
    url: "",
    content: "",
    inputMode: "paste",
    draft: defaultNodeDraft(),
    viaProxy: false,
    interval: "24h",
    customMinutes: "",
    userAgent: "",
    filePath: "",
    localError: null,
  };
  if (!initial) return state;
  const server = initial.node?.server;
  const minutes = initial.autoUpdateIntervalMin ?? DEFAULT_INTERVAL_MIN;
  const autoUpdate = Boolean(initial.autoUpdate);
  return {
    ...state,
    type: initial.kind === "url" ? "subscription" : initial.kind === "custom" ? "custom" : "local",
    // A node known only by its link opens as pasted text.
    localKind: initial.kind === "node" && typeof server === "string" && server !== "" ? "node" : "multi",
    name: initial.name ?? "",
    url: initial.url ?? "",
    content: initial.content || initial.uri || "",
    draft: initial.node ?? defaultNodeDraft(),
    viaProxy: Boolean(initial.viaProxy),
    userAgent: initial.userAgent ?? "",
    interval: !autoUpdate ? "disabled" : minutes === 60 ? "1h" : minutes === 720 ? "12h" : minutes === 1440 ? "24h" : "custom",
    customMinutes: autoUpdate ? String(minutes) : "",
  };
}

/** Whole minutes from 1 to 2^32 - 1 in decimal digits; anything else is nothing. */
export function parseIntervalMinutes(text: string): number | null {
  const trimmed = text.trim();
  if (!/^\d+$/.test(trimmed)) return null;
  const minutes = Number(trimmed);
  return minutes >= 1 && minutes <= 4294967295 ? minutes : null;
}

/** An http(s) address without its fragment, in its standard form; anything else is nothing. */
export function normalizeSubscriptionUrl(text: string): string | null {
  let url: URL;
  try {
    url = new URL(text.trim());
  } catch {
    return null;
  }
  if (url.protocol !== "http:" && url.protocol !== "https:") return null;
  url.hash = "";
  return url.href;
}

const MIHOMO_KEY = /^\s*(proxies|proxy-groups|mixed-port|port|socks-port|listeners|rules|external-controller|tun)\s*:/m;

/** A guess at the core a complete configuration was written for; only a hint, never a refusal. */
export function detectCustomConfigKind(content: string): "singbox" | "mihomo" | "xray" | null {
  const trimmed = content.trim();
  if (!trimmed.startsWith("{")) return MIHOMO_KEY.test(trimmed) ? "mihomo" : null;
  let value: unknown;
  try {
    value = JSON.parse(trimmed);
  } catch {
    return null;
  }
  if (typeof value !== "object" || value === null || Array.isArray(value)) return null;
  let singbox = false;
  let xray = false;
  for (const key of ["outbounds", "inbounds"]) {
    const list = (value as Record<string, unknown>)[key];
    if (!Array.isArray(list)) continue;
    for (const item of list) {
      if (typeof item !== "object" || item === null || Array.isArray(item)) continue;
      if (typeof (item as Record<string, unknown>).type === "string") singbox = true;
      if (typeof (item as Record<string, unknown>).protocol === "string") xray = true;
    }
  }
  if (singbox === xray) return null;
  return singbox ? "singbox" : "xray";
}

const DETECTED_KEYS = { singbox: "config.typeSingbox", mihomo: "config.typeMihomo", xray: "config.typeXray" } as const;

function payloadKind(state: State): PayloadKind {
  if (state.type === "subscription") return "url";
  if (state.type === "custom") return "custom";
  return state.localKind === "node" ? "node" : "text";
}

function intervalMinutes(state: State): number {
  if (state.interval === "custom") return parseIntervalMinutes(state.customMinutes) ?? DEFAULT_INTERVAL_MIN;
  if (state.interval === "disabled") return DEFAULT_INTERVAL_MIN;
  return CHOICE_MINUTES[state.interval];
}

function canSubmit(state: State): boolean {
  switch (payloadKind(state)) {
    case "url":
      return state.url.trim() !== "" && !(state.interval === "custom" && parseIntervalMinutes(state.customMinutes) === null);
    case "text":
    case "custom":
      return state.content.trim() !== "";
    case "node":
      return state.name.trim() !== "" && isNodeDraftValid(state.draft);
  }
}

function buildPayload(state: State): AddConfigPayload {
  const kind = payloadKind(state);
  const name = state.name.trim();
  const payload: AddConfigPayload = {
    name,
    kind,
    viaProxy: kind === "url" && state.viaProxy,
    autoUpdate: kind === "url" && state.interval !== "disabled",
    autoUpdateIntervalMin: intervalMinutes(state),
  };
  if (kind === "url") {
    payload.url = state.url.trim();
    const agent = state.userAgent.trim();
    if (agent !== "") payload.userAgent = agent;
  } else if (kind === "node") {
    const node: ManualNodeDraft = { ...state.draft };
    const own = typeof node.name === "string" ? node.name.trim() : "";
    if (name !== "") node.name = name;
    else if (own !== "") node.name = own;
    else delete node.name;
    payload.node = node;
  } else {
    payload.content = state.content.trim();
  }
  return payload;
}

export interface AddConfigModalProps {
  open: boolean;
  busy: boolean;
  error: string | null;
  onDismissError: () => void;
  initial?: AddConfigInitial | null;
  isEdit?: boolean;
  title?: string;
  submitLabel?: string;
  existingUrls?: readonly string[];
  onClose: () => void;
  onSubmit: (payload: AddConfigPayload) => void;
}

export function AddConfigModal(props: AddConfigModalProps) {
  if (!props.open) return null;
  return <AddConfigDialog {...props} />;
}

function AddConfigDialog({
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
  const [state, setState] = useState<State>(() => openingState(initial));
  const [nativeDialog, setNativeDialog] = useState<boolean | null>(null);
  const dialog = useRef<HTMLDivElement | null>(null);
  const fileInput = useRef<HTMLInputElement | null>(null);
  const close = () => {
    if (!busy) onClose();
  };
  useModalFocus(dialog, close);

  useEffect(() => setState(openingState(initial)), [initial]);
  useEffect(() => {
    let live = true;
    void hasFileDialog().then((has) => live && setNativeDialog(has));
    return () => {
      live = false;
    };
  }, []);

  const set = (patch: Partial<State>) => setState((s) => ({ ...s, ...patch }));
  const kind = payloadKind(state);
  const tab: Tab = state.type === "local" ? (state.localKind === "node" ? "manual" : "parse") : state.type;
  const ready = !busy && canSubmit(state);
  const normalUrl = kind === "url" && state.url.trim() !== "" ? normalizeSubscriptionUrl(state.url) : null;
  const duplicate = normalUrl !== null && existingUrls.some((other) => normalizeSubscriptionUrl(other) === normalUrl);
  const detected = kind === "custom" && state.content.trim() !== "" ? detectCustomConfigKind(state.content) : undefined;

  const chooseTab = (next: Tab) => {
    if (next === "manual") set({ type: "local", localKind: "node" });
    else if (next === "parse") set({ type: "local", localKind: "multi" });
    else set({ type: next });
  };

  const loaded = (text: string, path: string) => set({ content: text, filePath: path, inputMode: "paste", localError: null });
  const failed = (e: unknown) => set({ localError: e instanceof Error ? e.message : String(e) });

  // Only the file's text goes to the program, never the file itself.
  const browse = async () => {
    set({ localError: null });
    if (nativeDialog === false) {
      fileInput.current?.click();
      return;
    }
    try {
      const path = await openFileDialog({ title: t("modal.browse"), filters: IMPORT_FILE_FILTERS });
      if (path === null) return;
      loaded(await readImportFile(path), path);
    } catch (e) {
      failed(e);
    }
  };

  const picked = (files: FileList | null) => {
    const file = files?.[0];
    if (fileInput.current) fileInput.current.value = "";
    if (!file) return;
    readPickedFile(file).then((text) => loaded(text, file.name), failed);
  };

  const submit = (event: FormEvent) => {
    event.preventDefault();
    if (ready) onSubmit(buildPayload(state));
  };

  const hint = { url: "modal.hintSubscription", custom: "modal.hintCustom", node: "modal.hintManual", text: "modal.hintParse" } as const;
  const namePh = { url: "modal.namePhSubscription", custom: "modal.namePhCustom", node: "modal.namePhManual", text: "modal.namePhParse" } as const;
  const tail = {
    url: isEdit ? "modal.hintSubEdit" : "modal.hintSubNew",
    custom: "modal.hintCustomTail",
    node: "modal.hintManualTail",
    text: "modal.hintParseTail",
  } as const;
  const heading = title ?? t(isEdit ? "modal.editTitle" : "modal.addTitle");

  return createPortal(
    <div className="modal-backdrop">
      <div ref={dialog} className="modal config-add-modal" role="dialog" aria-modal="true" aria-labelledby="config-modal-title" tabIndex={-1}>
        <div className="modal-header">
          <h2 id="config-modal-title">{heading}</h2>
          <button type="button" className="icon-btn" aria-label={t("common.close")} disabled={busy} onClick={close}>
            ×
          </button>
        </div>
        <form className="modal-body" onSubmit={submit}>
          <div className="field">
            <span>{t("modal.type")}</span>
            <SegmentedControl<Tab>
              ariaLabel={t("modal.typeAria")}
              value={tab}
              disabled={busy}
              onChange={chooseTab}
              options={[
                { value: "subscription", label: t("modal.tabSubscription") },
                { value: "manual", label: t("modal.tabManual") },
                { value: "parse", label: t("modal.tabParse") },
                { value: "custom", label: t("modal.tabCustom") },
              ]}
            />
            <p className="field-hint muted">{t(hint[kind])}</p>
          </div>
          <label className="field">
            <span>{t("modal.name")}</span>
            <input value={state.name} disabled={busy} placeholder={t(namePh[kind])} onChange={(e) => set({ name: e.target.value })} />
          </label>
          {kind === "url" && (
            <>
              <label className="field">
                <span>{t("modal.urlLabel")}</span>
                <input
                  aria-label={t("modal.urlLabel")}
                  value={state.url}
                  disabled={busy}
                  placeholder="https://…"
                  autoFocus
                  onChange={(e) => set({ url: e.target.value })}
                />
                {duplicate && (
                  <span className="field-hint muted" role="status">
                    {t("modal.duplicateUrlInfo")}
                  </span>
                )}
              </label>
              <div className="via-proxy-row">
                <div>
                  <div className="sys-proxy-title">{t("modal.viaProxy")}</div>
                  <div className="sys-proxy-desc muted">{t("modal.viaProxyDesc")}</div>
                </div>
                <GlassSwitchControl checked={state.viaProxy} disabled={busy} title={t("modal.viaProxy")} onChange={(viaProxy) => set({ viaProxy })} />
              </div>
              <div className="field">
                <span>{t("modal.autoUpdate")}</span>
                <SegmentedControl<Interval>
                  ariaLabel={t("modal.autoUpdateAria")}
                  value={state.interval}
                  disabled={busy}
                  onChange={(interval) => set({ interval })}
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
                <label className="field">
                  <span>{t("modal.customInterval")}</span>
                  <input
                    type="number"
                    min={1}
                    step={1}
                    inputMode="numeric"
                    aria-label={t("modal.customInterval")}
                    value={state.customMinutes}
                    disabled={busy}
                    placeholder={t("modal.customIntervalPh")}
                    onChange={(e) => set({ customMinutes: e.target.value })}
                  />
                  {parseIntervalMinutes(state.customMinutes) === null && (
                    <span className="field-warning" role="status">
                      {t("modal.customIntervalInvalid")}
                    </span>
                  )}
                </label>
              )}
              <label className="field">
                <span>{t("modal.userAgent")}</span>
                <input
                  value={state.userAgent}
                  disabled={busy}
                  placeholder="brevanto-proxy/0.1 clash-verge/v2.5 flclash/1"
                  onChange={(e) => set({ userAgent: e.target.value })}
                />
              </label>
            </>
          )}
          {kind === "node" && <NodeDraftFields value={state.draft} disabled={busy} onChange={(draft) => set({ draft })} />}
          {(kind === "text" || kind === "custom") && (
            <>
              <div className="field">
                <span>{t("modal.inputMode")}</span>
                <SegmentedControl
                  ariaLabel={t("modal.inputModeAria")}
                  value={state.inputMode}
                  disabled={busy}
                  onChange={(inputMode) => set({ inputMode })}
                  options={[
                    { value: "paste", label: t("modal.modePaste") },
                    { value: "file", label: t("modal.modeFile") },
                  ]}
                />
              </div>
              {state.inputMode === "file" && (
                <div className="field">
                  <span>{t("modal.copyFile")}</span>
                  <div className="file-row">
                    <input readOnly aria-label={t("modal.copyFile")} value={state.filePath} placeholder={t("modal.copyFilePh")} />
                    <GlassButton className="secondary" disabled={busy || nativeDialog === null} onClick={() => void browse()}>
                      {t("modal.browse")}
                    </GlassButton>
                    <input
                      ref={fileInput}
                      type="file"
                      hidden
                      accept=".json,.yaml,.yml,.txt,.conf"
                      data-testid="import-file-input"
                      onChange={(e) => picked(e.target.files)}
                    />
                  </div>
                </div>
              )}
              <label className="field">
                <span>{t(kind === "custom" ? "modal.contentCustom" : "modal.content")}</span>
                <textarea
                  className="config-paste"
                  aria-label={t(kind === "custom" ? "modal.contentCustom" : "modal.content")}
                  rows={kind === "custom" ? 12 : 8}
                  value={state.content}
                  disabled={busy}
                  autoCapitalize="off"
                  autoCorrect="off"
                  spellCheck={false}
                  placeholder={t(kind === "custom" ? "modal.contentPhCustom" : "modal.contentPhParse")}
                  onChange={(e) => set({ content: e.target.value })}
                />
                {detected !== undefined && (
                  <span className={`field-hint ${detected ? "detect-ok" : "field-warning"}`} role="status">
                    {detected ? t("modal.detectedAs", { kind: t(DETECTED_KEYS[detected]) }) : t("modal.detectUnknown")}
                  </span>
                )}
              </label>
            </>
          )}
          <p className="hint">{t(tail[kind])}</p>
          {error !== null && <ErrorDialog message={error} onClose={onDismissError} />}
          {state.localError !== null && <p className="form-error">{state.localError}</p>}
          <div className="modal-footer">
            <GlassButton disabled={busy} onClick={close}>
              {t("common.cancel")}
            </GlassButton>
            <GlassButton type="submit" variant="primary" disabled={!ready}>
              {busy ? t(isEdit ? "common.saving" : "modal.importing") : (submitLabel ?? t(isEdit ? "common.save" : "common.add"))}
            </GlassButton>
          </div>
        </form>
      </div>
    </div>,
    document.body,
  );
}
