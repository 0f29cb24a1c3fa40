import { useEffect, useRef, useState } from "react";
import { lastStatus } from "../api/client";
import { setCoreType } from "../api/cores";
import { getProxyStatus, restartProxy } from "../api/proxy";
import type { CoreKind } from "../api/types";
import { coreDisplayName } from "../components/CoreDownloadToast";
import { Spinner } from "../components/Spinner";
import { useDismiss } from "../hooks/useDismiss";
import { menuTrigger } from "../hooks/useMenuKeyboard";
import { useI18n } from "../i18n/LocaleProvider";
import { announce } from "../lib/announce";
import { copyText } from "../lib/clipboard";
import { useUiMode } from "../state/uiMode/UiModeProvider";

const TOAST_MS = 1500;
const DEFAULT_MIXED_PORT = 2080;
const CORE_KINDS: CoreKind[] = ["singbox", "xray", "mihomo"];

export function normalizeCoreKind(value: unknown): CoreKind {
  return value === "xray" || value === "mihomo" ? value : "singbox";
}

/** One line that points a shell's proxy variable at the local mixed port. */
export function proxyEnvLine(port: number, userAgent: string = navigator.userAgent): string {
  const address = `http://127.0.0.1:${port}`;
  return /windows/i.test(userAgent) ? `$env:ALL_PROXY = "${address}"` : `export all_proxy=${address}`;
}

/** Two overlapping squares, drawn: few Linux fonts carry the ⧉ glyph. */
function CopyMark() {
  return (
    <svg width="11" height="11" viewBox="0 0 12 12" fill="none" stroke="currentColor" strokeWidth="1.2" aria-hidden="true">
      <rect x="1" y="1" width="7" height="7" rx="1" />
      <rect x="4" y="4" width="7" height="7" rx="1" />
    </svg>
  );
}

/** The "⋯" menu of both shells: mode, core kind, restart, proxy environment. */
export function QuickMenu() {
  const { t } = useI18n();
  const { mode, setMode } = useUiMode();
  const [open, setOpen] = useState(false);
  const [port, setPort] = useState<number | null>(null);
  const [core, setCore] = useState<CoreKind>(() => normalizeCoreKind(lastStatus()?.core_type));
  const [switching, setSwitching] = useState(false);
  const [restarting, setRestarting] = useState(false);
  const [copied, setCopied] = useState(false);
  const [toast, setToast] = useState<{ text: string; id: number } | null>(null);
  const rootRef = useRef<HTMLDivElement | null>(null);
  const triggerRef = useRef<HTMLButtonElement | null>(null);
  const timers = useRef(new Set<ReturnType<typeof setTimeout>>());

  const later = (fn: () => void, ms: number) => {
    const timer = setTimeout(() => {
      timers.current.delete(timer);
      fn();
    }, ms);
    timers.current.add(timer);
  };
  useEffect(() => {
    const pending = timers.current;
    return () => pending.forEach(clearTimeout);
  }, []);

  const refresh = () => {
    getProxyStatus().then(
      (status) => {
        if (typeof status.mixed_port === "number") setPort(status.mixed_port);
        setCore(normalizeCoreKind(status.core_type));
      },
      () => {
        /* keep what is shown */
      },
    );
  };
  useEffect(refresh, []);

  useDismiss(open, rootRef, () => setOpen(false));

  // The menu closes as its message shows: left open, it lay over the page's
  // controls beside the toast. Focus inside it goes back to its button.
  const message = (text: string) => {
    const id = Date.now() + Math.random();
    setToast({ text, id });
    announce(text);
    later(() => setToast((current) => (current?.id === id ? null : current)), TOAST_MS);
    if (rootRef.current?.contains(document.activeElement)) triggerRef.current?.focus();
    setOpen(false);
  };

  const chooseMode = (next: "simple" | "pro") => {
    setOpen(false);
    void setMode(next);
  };

  const chooseCore = (kind: CoreKind) => {
    if (kind === core || switching) return;
    setSwitching(true);
    setCoreType(kind).then(
      () => {
        setCore(kind);
        message(t("uiMenu.switchedCore", { name: coreDisplayName(kind) }));
      },
      (error: unknown) => message(typeof error === "string" ? error : t("uiMenu.switchFailed")),
    ).finally(() => setSwitching(false));
  };

  const restart = () => {
    if (restarting) return;
    setRestarting(true);
    restartProxy().then(
      () => message(t("uiMenu.restarted")),
      (error: unknown) => message(typeof error === "string" ? error : t("uiMenu.restartFailed")),
    ).finally(() => setRestarting(false));
  };

  const copyEnv = () => {
    copyText(proxyEnvLine(port ?? DEFAULT_MIXED_PORT)).then(
      () => {
        setCopied(true);
        later(() => setCopied(false), TOAST_MS);
        message(t("common.copied"));
      },
      () => message(t("uiMenu.copyFailed")),
    );
  };

  return (
    <div className="ui-mode-menu" ref={rootRef}>
      <button
        ref={triggerRef}
        type="button"
        className={`ui-mode-menu-trigger${open ? " open" : ""}`}
        title={t("uiMenu.quickMenu")}
        aria-label={t("uiMenu.quickMenu")}
        {...menuTrigger(open)}
        onClick={() => {
          refresh();
          setOpen(!open);
        }}
      >
        ⋯
      </button>
      {open && (
        <div className="ui-mode-menu-pop" role="menu">
          <div className="ui-mode-menu-label">{t("uiMenu.runMode")}</div>
          {(["simple", "pro"] as const).map((item) => (
            <button
              key={item}
              type="button"
              role="menuitemradio"
              aria-checked={mode === item}
              className={`ui-mode-menu-item${mode === item ? " active" : ""}`}
              onClick={() => chooseMode(item)}
            >
              <span className="ui-mode-radio" aria-hidden="true">
                {mode === item ? "●" : "○"}
              </span>
              {t(item === "simple" ? "uiMenu.simpleMode" : "uiMenu.proMode")}
            </button>
          ))}
          <div className="ui-mode-menu-sep" role="separator" />
          <div className="ui-mode-menu-label">{t("uiMenu.switchCore")}</div>
          {CORE_KINDS.map((kind) => (
            <button
              key={kind}
              type="button"
              role="menuitemradio"
              aria-checked={core === kind}
              className={`ui-mode-menu-item${core === kind ? " active" : ""}`}
              disabled={switching}
              onClick={() => chooseCore(kind)}
            >
              <span className="ui-mode-radio" aria-hidden="true">
                {switching && kind !== core ? <Spinner /> : core === kind ? "●" : "○"}
              </span>
              {coreDisplayName(kind)}
            </button>
          ))}
          <div className="ui-mode-menu-sep" role="separator" />
          <button type="button" role="menuitem" className="ui-mode-menu-item" onClick={restart}>
            <span className="ui-mode-radio" aria-hidden="true">
              {restarting ? <Spinner /> : "↻"}
            </span>
            {t(restarting ? "uiMenu.restarting" : "uiMenu.restartCore")}
          </button>
          <button type="button" role="menuitem" className="ui-mode-menu-item" onClick={copyEnv}>
            <span className="ui-mode-radio" aria-hidden="true">
              {copied ? "✓" : <CopyMark />}
            </span>
            {t(copied ? "common.copied" : "uiMenu.copyEnv")}
          </button>
        </div>
      )}
      {toast && (
        // Heard through the page's status region; drawn here.
        <div className="ui-mode-menu-toast" aria-hidden="true" key={toast.id}>
          {toast.text}
        </div>
      )}
    </div>
  );
}
