import { useEffect, useRef, useState, type FormEvent } from "react";
import { getAppVersion } from "../../api/app";
import { renameNode } from "../../api/nodes";
import { getSubscriptionCoreSupport, getSubscriptionRawConfig, listSubscriptionNodes } from "../../api/subscriptions";
import type { ProxyNode, SubscriptionCoreSupport, SubscriptionSummary } from "../../api/types";
import { Dialog } from "../../components/Dialog";
import { ErrorDialog } from "../../components/ErrorDialog";
import { Field } from "../../components/Field";
import { GlassButton } from "../../components/GlassButton";
import { useI18n } from "../../i18n/LocaleProvider";
import { ReportFrame, SkippedEntryList, useCopied } from "./SkippedNodesReport";
import { SUPPORT_CORES, coreSupportReportText, profileTypeLabel } from "./supportReport";

/** Not yet known while the request runs; null when there is nothing to show or it failed. */
type Loaded<T> = { state: "loading" } | { state: "done"; value: T | null };

function useLoaded<T>(load: () => Promise<T | null>): Loaded<T> {
  const [loaded, setLoaded] = useState<Loaded<T>>({ state: "loading" });
  const latest = useRef(load);
  useEffect(() => {
    let live = true;
    latest.current().then(
      (value) => live && setLoaded({ state: "done", value: value ?? null }),
      () => live && setLoaded({ state: "done", value: null }),
    );
    return () => {
      live = false;
    };
  }, []);
  return loaded;
}

/** The text a subscription was last read from, as it came. */
export function RawConfigDialog({ sub, onClose }: { sub: SubscriptionSummary; onClose: () => void }) {
  const { t } = useI18n();
  const raw = useLoaded(() => getSubscriptionRawConfig(sub.id));
  const [copied, copy] = useCopied();
  const typeKey = profileTypeLabel(sub);
  const text = raw.state === "done" ? raw.value : null;
  return (
    <ReportFrame
      className="raw-config-modal"
      onClose={onClose}
      heading={
        <>
          {t("config.rawTitle")}
          {sub.name ? ` · ${sub.name}` : ""}
          {typeKey && <span className="sub-type-tag">{t(typeKey)}</span>}
        </>
      }
      footer={
        <>
          <GlassButton onClick={onClose}>{t("common.close")}</GlassButton>
          <GlassButton variant="primary" disabled={!text} onClick={() => text && copy(text)}>
            {copied ? t("common.copied") : t("config.rawCopy")}
          </GlassButton>
        </>
      }
    >
      {raw.state === "loading" ? (
        <div className="empty">{t("common.loading")}</div>
      ) : text === null ? (
        <p className="muted">{t("config.rawNone")}</p>
      ) : (
        // Focusable, so that the keyboard scrolls it.
        <pre className="raw-config-pre" tabIndex={0}>
          {text}
        </pre>
      )}
    </ReportFrame>
  );
}

/** Which of the three cores can run each entry of a subscription. */
export function CoreSupportDialog({ sub, onClose }: { sub: SubscriptionSummary; onClose: () => void }) {
  const { t } = useI18n();
  const loaded = useLoaded<SubscriptionCoreSupport>(() => getSubscriptionCoreSupport(sub.id));
  const [copied, copy] = useCopied();
  const report = loaded.state === "done" ? loaded.value : null;
  const copyReport = () => {
    if (!report) return;
    void getAppVersion()
      .catch(() => null)
      .then((version) => copy(coreSupportReportText(sub.name, report, version, t)));
  };
  return (
    <ReportFrame
      className="support-modal"
      onClose={onClose}
      heading={`${t("config.supportTitle")}${sub.name ? ` · ${sub.name}` : ""}`}
      footer={
        <>
          <GlassButton onClick={onClose}>{t("common.close")}</GlassButton>
          <GlassButton variant="primary" disabled={!report} onClick={copyReport}>
            {copied ? t("common.copied") : t("config.supportCopyReport")}
          </GlassButton>
        </>
      }
    >
      {loaded.state === "loading" ? (
        <div className="empty">{t("common.loading")}</div>
      ) : report === null ? (
        <p className="muted">{t("config.rawNone")}</p>
      ) : (
        <>
          <div className="support-summary">
            <span className="sub-type-tag">{report.format}</span>
            <span className="muted">{t("config.supportTotal", { n: report.total_entries })}</span>
            <span className="muted">{t("config.supportRecognized", { n: report.recognized })}</span>
            {report.skipped.length > 0 && <span className="warn">{t("config.skipped", { n: report.skipped.length })}</span>}
          </div>
          {SUPPORT_CORES.map(({ kind, label }) => {
            const count = report.cores[kind] ?? 0;
            const width = Math.round((count / Math.max(report.total_entries, 1)) * 100);
            return (
              <div className="support-row" key={kind}>
                <span className="support-row-label">{label}</span>
                <div className="support-bar" role="progressbar" aria-label={label} aria-valuemin={0} aria-valuemax={100} aria-valuenow={width}>
                  <div className="support-bar-fill" style={{ width: `${width}%` }} />
                </div>
                <span className="support-row-count">{`${count} / ${report.total_entries}`}</span>
              </div>
            );
          })}
          {SUPPORT_CORES.map(({ kind, typeKey }) => {
            const entries = report.unsupported[kind] ?? [];
            if (entries.length === 0) return null;
            return (
              <div className="support-skipped" key={kind}>
                <p className="muted">{t("config.supportUnsupportedSection", { core: t(typeKey), n: entries.length })}</p>
                <ul className="skipped-report-list">
                  {entries.map((entry, index) => (
                    <li key={index} title={entry.reason}>
                      <span className="skipped-item-name">{entry.name}</span>
                      <span className="muted skipped-item-type">{entry.type_label}</span>
                      <span className="muted skipped-item-reason">{entry.reason}</span>
                    </li>
                  ))}
                </ul>
              </div>
            );
          })}
          <div className="support-skipped">
            <p className="muted">
              {report.skipped.length > 0 ? t("config.supportSkippedSection", { n: report.skipped.length }) : t("config.supportSkippedNone")}
            </p>
            {report.skipped.length > 0 && (
              <SkippedEntryList entries={report.skipped} />
            )}
          </div>
        </>
      )}
    </ReportFrame>
  );
}

export interface RenameNodesDialogProps {
  open: boolean;
  profileId: string;
  profileName: string;
  onClose: () => void;
}

/** Display names for the nodes of a local profile. */
export function RenameNodesDialog({ open, profileId, profileName, onClose }: RenameNodesDialogProps) {
  const { t } = useI18n();
  const [nodes, setNodes] = useState<ProxyNode[]>([]);
  const [names, setNames] = useState<Record<string, string>>({});
  const [loading, setLoading] = useState(false);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const savingRef = useRef(false);

  useEffect(() => {
    if (!open || !profileId) return;
    let live = true;
    setLoading(true);
    setError(null);
    listSubscriptionNodes(profileId)
      .then(
        (list) => {
          if (!live) return;
          setNodes(list);
          setNames(Object.fromEntries(list.map((node) => [node.id, node.name])));
        },
        (e) => live && setError(e instanceof Error ? e.message : String(e)),
      )
      .finally(() => live && setLoading(false));
    return () => {
      live = false;
    };
  }, [open, profileId]);

  if (!open) return null;

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    const changed = nodes.filter((node) => (names[node.id] ?? node.name).trim() !== node.name);
    if (savingRef.current || changed.length === 0) {
      if (!savingRef.current) onClose();
      return;
    }
    savingRef.current = true;
    setSaving(true);
    setError(null);
    try {
      for (const node of changed) {
        const name = (names[node.id] ?? "").trim();
        // Renames already sent stay done; the rest wait for another try.
        if (name === "") {
          setError(t("nodes.renamePlaceholder"));
          return;
        }
        await renameNode(node.id, name);
      }
      onClose();
    } catch (e) {
      setError(e instanceof Error ? e.message : String(e));
    } finally {
      savingRef.current = false;
      setSaving(false);
    }
  };

  return (
    <Dialog
      className="config-add-modal rename-nodes-modal"
      title={t("nodes.renameTitle")}
      titleId="edit-local-nodes-title"
      onClose={() => !saving && onClose()}
      closeDisabled={saving}
      onBody
    >
      <form className="modal-body" onSubmit={(e) => void submit(e)}>
        <p className="hint">{profileName}</p>
        {loading ? (
          <p className="muted">{t("common.loading")}</p>
        ) : nodes.length === 0 ? (
          <p className="muted">{t("nodes.empty")}</p>
        ) : (
          <div className="rename-node-list">
            {nodes.map((node) => (
              <Field
                key={node.id}
                labelClassName="rename-node-meta"
                label={
                  <>
                    <code>{node.protocol}</code> {`${node.server}:${node.port}`}
                  </>
                }
              >
                {(id) => (
                  <input
                    id={id}
                    value={names[node.id] ?? ""}
                    placeholder={t("nodes.renamePlaceholder")}
                    autoCapitalize="off"
                    autoCorrect="off"
                    spellCheck={false}
                    disabled={saving}
                    onChange={(e) => setNames((current) => ({ ...current, [node.id]: e.target.value }))}
                  />
                )}
              </Field>
            ))}
          </div>
        )}
        {error !== null && <ErrorDialog message={error} onClose={() => setError(null)} />}
        <div className="modal-footer">
          <GlassButton disabled={saving} onClick={onClose}>
            {t("common.cancel")}
          </GlassButton>
          <GlassButton type="submit" variant="primary" disabled={saving || loading || nodes.length === 0}>
            {saving ? t("common.saving") : t("nodes.renameSave")}
          </GlassButton>
        </div>
      </form>
    </Dialog>
  );
}
