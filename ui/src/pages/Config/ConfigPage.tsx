import { useCallback, useEffect, useRef, useState } from "react";
import { errorText } from "../../api/client";
import { getSettings } from "../../api/settings";
import {
  activateSubscription,
  DEFAULT_AUTO_UPDATE_MIN,
  getSubscriptionCoreSupport,
  getSubscriptionRawConfig,
  listSubscriptionUrls,
  listSubscriptions,
  refreshSubscription,
  removeSubscription,
  setMixMode,
} from "../../api/subscriptions";
import type { SubscriptionSummary } from "../../api/types";
import { ErrorDialog } from "../../components/ErrorDialog";
import { GlassButton } from "../../components/GlassButton";
import { GlassSwitch } from "../../components/GlassSwitch";
import { PageHeader } from "../../components/PageHeader";
import { useCommandLoad } from "../../hooks/useCommandLoad";
import { useI18n } from "../../i18n/LocaleProvider";
import type { TextKey } from "../../i18n/translate";
import { subscriptionLabel } from "../../lib/nodeText";
import { usePendingImport } from "../../state/pendingImport/PendingImportProvider";
import { AddConfigModal, type AddConfigInitial, type AddConfigPayload } from "./AddConfigModal";
import { sendAddPayload } from "./addConfigCommands";

const TYPE_LABELS: Record<string, TextKey> = {
  clash_yaml: "config.typeMihomo",
  singbox_json: "config.typeSingbox",
  uri_list: "config.typeUri",
  base64_uri_list: "config.typeBase64Uri",
};

const GIB = 1024 ** 3;

function formatBytes(bytes: number): string {
  if (bytes >= GIB) return `${(bytes / GIB).toFixed(1)} GB`;
  return `${(bytes / 1024 ** 2).toFixed(0)} MB`;
}

/** Quota used of total, and the expiry in the system's date format. */
function TrafficLine({ sub }: { sub: SubscriptionSummary }) {
  const { t, locale } = useI18n();
  const traffic = sub.traffic;
  if (!traffic) return null;
  const used = (traffic.upload ?? 0) + (traffic.download ?? 0);
  const neverText = traffic.expire_text === "长期有效" || traffic.expire_text === "永久有效";
  const expiry =
    traffic.expire != null
      ? new Date(traffic.expire * 1000).toLocaleDateString()
      : neverText && locale !== "zh"
        ? t("config.expireNever")
        : (traffic.expire_text ?? null);
  return (
    <div className="sub-card-traffic muted" data-testid="sub-traffic">
      {traffic.total ? <span>{`${formatBytes(used)} / ${formatBytes(traffic.total)}`}</span> : null}
      {expiry && <span>{expiry}</span>}
    </div>
  );
}

interface CardProps {
  sub: SubscriptionSummary;
  busy: boolean;
  onActivate: () => void;
  onRefresh: () => void;
  onRaw: () => void;
  onSupport: () => void;
  onRemove: () => void;
}

function SubscriptionCard({ sub, busy, onActivate, onRefresh, onRaw, onSupport, onRemove }: CardProps) {
  const { t } = useI18n();
  const custom = sub.source_kind === "custom";
  const typeKey = sub.format ? TYPE_LABELS[sub.format] : undefined;
  const [confirming, setConfirming] = useState(false);
  return (
    <article className={`card glass sub-card${sub.enabled ? " active" : ""}`} data-testid="sub-card" data-id={sub.id}>
      <div className="sub-card-top">
        <button
          type="button"
          className="node-dot"
          aria-pressed={sub.enabled}
          aria-label={t(sub.enabled ? "common.enabled" : "common.disabled")}
          disabled={custom}
          onClick={onActivate}
        >
          {sub.enabled ? "●" : "○"}
        </button>
        <h3 title={subscriptionLabel(sub.name, sub.id) ?? undefined}>{sub.name}</h3>
      </div>
      <div className="sub-card-meta muted">
        <span>{custom ? t("config.customReadonly") : t("config.nodes", { n: sub.node_count })}</span>
        {(sub.skipped_count ?? 0) > 0 && <span className="warn">{t("config.skipped", { n: sub.skipped_count ?? 0 })}</span>}
        {typeKey && <span className="sub-type-tag">{t(typeKey)}</span>}
      </div>
      <TrafficLine sub={sub} />
      <div className="sub-card-actions">
        <GlassButton disabled={busy} onClick={onRefresh}>
          {busy ? t("config.refreshing") : t("config.menuUpdate")}
        </GlassButton>
        <GlassButton onClick={onRaw}>{t("config.menuViewConfig")}</GlassButton>
        {sub.source_kind !== "node" && <GlassButton onClick={onSupport}>{t("config.menuSupport")}</GlassButton>}
        {!confirming && (
          <GlassButton variant="danger" onClick={() => setConfirming(true)}>
            {t("config.menuDelete")}
          </GlassButton>
        )}
      </div>
      {confirming && (
        <div className="sub-card-confirm" role="alertdialog" aria-label={t("config.confirmDelete")}>
          <span>{t("config.confirmDelete")}</span>
          <GlassButton onClick={() => setConfirming(false)}>{t("common.cancel")}</GlassButton>
          <GlassButton
            variant="danger"
            onClick={() => {
              setConfirming(false);
              onRemove();
            }}
          >
            {t("common.delete")}
          </GlassButton>
        </div>
      )}
    </article>
  );
}

function RawConfigDialog({ text, onClose }: { text: string | null; onClose: () => void }) {
  const { t } = useI18n();
  return <ErrorDialog title={t("config.rawTitle")} message={text ?? t("config.rawNone")} onClose={onClose} />;
}

/** The profiles: remote subscriptions, local profiles and custom configs. */
export default function ConfigPage() {
  const { t } = useI18n();
  const { data, loading, error, clearError, reload } = useCommandLoad(listSubscriptions);
  const subs = data ?? [];
  const [failure, setFailure] = useState<string | null>(null);
  const [dialogOpen, setDialogOpen] = useState(false);
  const [initialDraft, setInitialDraft] = useState<AddConfigInitial | null>(null);
  const [dialogError, setDialogError] = useState<string | null>(null);
  const [dialogBusy, setDialogBusy] = useState(false);
  const [existingUrls, setExistingUrls] = useState<string[]>([]);
  const pending = usePendingImport();
  const [refreshing, setRefreshing] = useState<ReadonlySet<string>>(new Set());
  const [raw, setRaw] = useState<{ text: string | null } | null>(null);
  const [mix, setMix] = useState<boolean | null>(null);
  const [support, setSupport] = useState<string | null>(null);

  useEffect(() => {
    getSettings().then(
      (s) => setMix(s.mix_mode ?? false),
      () => setMix(false),
    );
  }, []);

  // A subscription link handed to the program opens the add dialog, filled in.
  const { prefill, consume } = pending;
  useEffect(() => {
    if (!prefill) return;
    setDialogError(null);
    setInitialDraft({
      name: prefill.name ?? "",
      kind: "url",
      url: prefill.url,
      autoUpdate: true,
      autoUpdateIntervalMin: DEFAULT_AUTO_UPDATE_MIN,
    });
    setDialogOpen(true);
    consume();
  }, [prefill, consume]);

  // The stored addresses for the duplicate hint: asked again when the dialog
  // opens and when the number of profiles changes; only the newest answer counts.
  const urlsRequest = useRef(0);
  useEffect(() => {
    const request = ++urlsRequest.current;
    setExistingUrls([]);
    if (!dialogOpen) return;
    listSubscriptionUrls().then(
      (rows) => request === urlsRequest.current && setExistingUrls(rows.map((row) => row.url)),
      () => undefined,
    );
  }, [dialogOpen, subs.length]);

  const openAdd = () => {
    setInitialDraft(null);
    setDialogError(null);
    setDialogOpen(true);
  };

  const closeAdd = () => {
    if (dialogBusy) return;
    setDialogOpen(false);
    setInitialDraft(null);
    pending.dismiss();
  };

  const run = useCallback(
    async (work: () => Promise<unknown>) => {
      try {
        await work();
      } catch (e) {
        setFailure(String(e instanceof Error ? e.message : e));
      } finally {
        reload();
      }
    },
    [reload],
  );

  const add = async (payload: AddConfigPayload) => {
    setDialogBusy(true);
    setDialogError(null);
    try {
      await sendAddPayload(payload);
      setDialogOpen(false);
      setInitialDraft(null);
      pending.dismiss();
      reload();
    } catch (failure) {
      setDialogError(errorText(failure));
    } finally {
      setDialogBusy(false);
    }
  };

  const refresh = (id: string) => {
    setRefreshing((s) => new Set(s).add(id));
    void run(() =>
      refreshSubscription(id).finally(() =>
        setRefreshing((s) => {
          const next = new Set(s);
          next.delete(id);
          return next;
        }),
      ),
    );
  };

  const refreshAll = () => subs.filter((s) => s.source_kind === "url").forEach((s) => refresh(s.id));

  const remove = (id: string) => void run(() => removeSubscription(id));

  const showRaw = (id: string) =>
    getSubscriptionRawConfig(id).then(
      (text) => setRaw({ text }),
      (e) => setFailure(String(e instanceof Error ? e.message : e)),
    );

  const showSupport = (id: string) =>
    getSubscriptionCoreSupport(id).then(
      (report) => {
        if (!report) {
          setSupport(t("config.rawNone"));
          return;
        }
        const lines = [t("config.supportTotal", { n: report.total_entries }), t("config.supportRecognized", { n: report.recognized })];
        for (const [core, entries] of Object.entries(report.unsupported)) {
          if (entries.length > 0) lines.push(t("config.supportUnsupportedSection", { core, n: entries.length }));
        }
        lines.push(report.skipped.length > 0 ? t("config.supportSkippedSection", { n: report.skipped.length }) : t("config.supportSkippedNone"));
        setSupport(lines.join("\n"));
      },
      (e) => setFailure(String(e instanceof Error ? e.message : e)),
    );

  const toggleMix = (next: boolean) =>
    void run(async () => {
      const settings = await setMixMode(next);
      setMix(settings.mix_mode ?? false);
    });

  return (
    <div className="page config-page">
      <PageHeader title={t("config.title")} desc={t("config.desc")} />
      <div className="page-toolbar">
        <GlassButton variant="primary" onClick={openAdd}>
          {t("config.add")}
        </GlassButton>
        <GlassButton disabled={subs.length === 0} onClick={refreshAll}>
          {t("config.refreshAll")}
        </GlassButton>
        <GlassSwitch
          checked={mix ?? false}
          ready={mix !== null}
          label={t("config.mix")}
          title={t(mix ? "config.mixEnabled" : "config.mixDisabled")}
          onChange={toggleMix}
        />
      </div>
      {error !== null && <ErrorDialog message={error} onClose={clearError} />}
      {failure !== null && <ErrorDialog message={failure} onClose={() => setFailure(null)} />}
      {raw && <RawConfigDialog text={raw.text} onClose={() => setRaw(null)} />}
      {support !== null && <ErrorDialog title={t("config.supportTitle")} message={support} onClose={() => setSupport(null)} />}
      <AddConfigModal
        open={dialogOpen}
        busy={dialogBusy}
        error={dialogError}
        onDismissError={() => setDialogError(null)}
        initial={initialDraft}
        existingUrls={existingUrls}
        onClose={closeAdd}
        onSubmit={(payload) => void add(payload)}
      />
      {loading && data === null ? (
        <div className="empty">{t("common.loading")}</div>
      ) : subs.length === 0 ? (
        <div className="empty card">
          <p>{t("config.empty")}</p>
          <p className="muted">{t("config.emptyHint")}</p>
        </div>
      ) : (
        <div className="config-groups">
          {subs.map((sub) => (
            <SubscriptionCard
              key={sub.id}
              sub={sub}
              busy={refreshing.has(sub.id)}
              onActivate={() => void run(() => activateSubscription(sub.id))}
              onRefresh={() => refresh(sub.id)}
              onRaw={() => void showRaw(sub.id)}
              onSupport={() => void showSupport(sub.id)}
              onRemove={() => remove(sub.id)}
            />
          ))}
        </div>
      )}
    </div>
  );
}
