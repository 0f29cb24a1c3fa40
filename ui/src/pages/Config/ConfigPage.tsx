import { useCallback, useEffect, useState } from "react";
import { lastSettings } from "../../api/client";
import { getSettings } from "../../api/settings";
import {
  activateSubscription,
  getSubscription,
  listSubscriptionUrls,
  listSubscriptions,
  refreshSubscription,
  removeSubscription,
  setMixMode,
  updateSubscription,
} from "../../api/subscriptions";
import type { ImportResult, SubscriptionDetail, SubscriptionSummary } from "../../api/types";
import { ErrorDialog } from "../../components/ErrorDialog";
import { GlassButton } from "../../components/GlassButton";
import { GlassSwitch } from "../../components/GlassSwitch";
import { PageHeader } from "../../components/PageHeader";
import { useCommandLoad } from "../../hooks/useCommandLoad";
import { useSelectorDismiss } from "../../hooks/useDismiss";
import { menuTrigger } from "../../hooks/useMenuKeyboard";
import { useI18n } from "../../i18n/LocaleProvider";
import type { TextKey, Translate } from "../../i18n/translate";
import { formatBytes } from "../../lib/format";
import { subscriptionLabel } from "../../lib/nodeText";
import { takeAddProfileRequest } from "../../state/addProfileRequest";
import { usePendingImport } from "../../state/pendingImport/PendingImportProvider";
import { AddConfigModal, type AddConfigInitial, type AddConfigPayload } from "./AddConfigModal";
import { sendAddPayload } from "./addConfigCommands";
import { CoreSupportDialog, RawConfigDialog, RenameNodesDialog } from "./ProfileDialogs";
import { SkippedNodesReport } from "./SkippedNodesReport";
import { skippedBlock, type SkippedBlock } from "./skippedReport";
import { profileTypeLabel } from "./supportReport";
import { normalizeTraffic, quotaLevel } from "./traffic";
import "./config.css";

/** The quota bar and line of a card; nothing when the provider sent no usable figures. */
function TrafficBlock({ sub }: { sub: SubscriptionSummary }) {
  const { t, locale } = useI18n();
  const traffic = normalizeTraffic(sub.traffic);
  if (!traffic) return null;
  const never = traffic.expireText === "长期有效" || traffic.expireText === "永久有效";
  const expiry = traffic.expireText
    ? never && locale !== "zh"
      ? t("config.expireNever")
      : traffic.expireText
    : traffic.expire !== null
      ? new Date(traffic.expire * 1000).toLocaleDateString(undefined, { year: "numeric", month: "2-digit", day: "2-digit" })
      : null;
  const expiryPart = expiry && (
    <>
      <span className="dot-sep">·</span>
      <span className="traffic-expire">{expiry}</span>
    </>
  );
  if (traffic.total !== null && traffic.ratio !== null) {
    const percent = traffic.ratio * 100;
    return (
      <div className="traffic-block" data-testid="sub-traffic">
        <div className="traffic-bar" role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={Math.round(percent)}>
          <div className={`traffic-bar-fill ${quotaLevel(traffic.ratio)}`} style={{ width: `${Math.min(100, Math.max(0, percent))}%` }} />
        </div>
        <div className="traffic-line">
          <span>{`${formatBytes(traffic.used)} / ${formatBytes(traffic.total)}`}</span>
          {expiryPart}
        </div>
      </div>
    );
  }
  if (traffic.remaining === null && !expiry) return null;
  return (
    <div className="traffic-line" data-testid="sub-traffic">
      {traffic.remaining !== null && <span>{t("common.remaining", { n: formatBytes(traffic.remaining) })}</span>}
      {traffic.remaining !== null ? expiryPart : expiry && <span className="traffic-expire">{expiry}</span>}
    </div>
  );
}

/** "just now", "5 min ago" … up to 30 days, then the local date and time; "—" when never updated. */
export function formatRelativeTime(seconds: number | null | undefined, t: Translate, nowMs = Date.now()): string {
  if (!seconds) return "—";
  const age = Math.max(0, Math.floor(nowMs / 1000 - seconds));
  if (age < 60) return t("common.justNow");
  if (age < 3600) return t("common.minutesAgo", { n: Math.floor(age / 60) });
  if (age < 86_400) return t("common.hoursAgo", { n: Math.floor(age / 3600) });
  if (age < 2_592_000) return t("common.daysAgo", { n: Math.floor(age / 86_400) });
  try {
    return new Date(seconds * 1000).toLocaleString();
  } catch {
    return String(seconds);
  }
}

type MenuAction = "edit" | "update" | "raw" | "support" | "rename" | "delete";

const MENU: ReadonlyArray<{ action: MenuAction; key: TextKey; shown: (kind: string) => boolean }> = [
  { action: "edit", key: "config.menuEdit", shown: () => true },
  { action: "update", key: "config.menuUpdate", shown: (kind) => kind === "url" },
  { action: "raw", key: "config.menuViewConfig", shown: (kind) => kind !== "node" },
  { action: "support", key: "config.menuSupport", shown: (kind) => kind !== "node" },
  { action: "rename", key: "config.menuRenameNodes", shown: (kind) => kind !== "url" && kind !== "custom" },
  { action: "delete", key: "config.menuDelete", shown: () => true },
];

interface CardProps {
  sub: SubscriptionSummary;
  runtimeSource: string;
  pageBusy: boolean;
  working: boolean;
  menuOpen: boolean;
  onToggleMenu: () => void;
  onActivate: () => void;
  onAction: (action: MenuAction) => void;
}

function SubscriptionCard({ sub, runtimeSource, pageBusy, working, menuOpen, onToggleMenu, onActivate, onAction }: CardProps) {
  const { t } = useI18n();
  const generated = sub.source_kind !== "custom";
  const selectable = generated && runtimeSource === "generated";
  const chosenCustom = !generated && runtimeSource === `singbox:${sub.id}`;
  const typeKey = profileTypeLabel(sub);
  const classes = ["card", "glass", "sub-card", (selectable && sub.enabled) || chosenCustom ? "enabled" : "", selectable ? "" : "readonly", menuOpen ? "menu-open" : ""];
  const activate = () => {
    if (!pageBusy) onActivate();
  };
  return (
    <article
      className={classes.filter(Boolean).join(" ")}
      data-testid="sub-card"
      data-id={sub.id}
      onClick={selectable ? activate : undefined}
    >
      <div className="sub-card-top">
        {generated && (
          <span className="node-dot" role="img" aria-label={t(sub.enabled ? "common.enabled" : "common.disabled")}>
            {sub.enabled ? "●" : "○"}
          </span>
        )}
        <h3 title={subscriptionLabel(sub.name, sub.id) ?? sub.id}>
          {/* A click anywhere on the card turns it on or off; from the keyboard
              its name is the button, so that no control sits inside another. */}
          {selectable ? (
            <button
              type="button"
              className="sub-card-pick"
              aria-pressed={sub.enabled}
              onClick={(event) => {
                event.stopPropagation();
                activate();
              }}
            >
              {sub.name}
            </button>
          ) : (
            sub.name
          )}
        </h3>
        <div className="sub-card-top-right">
          <span className="sub-card-updated muted" title={formatRelativeTime(sub.last_update, t)}>
            {formatRelativeTime(sub.last_update, t)}
          </span>
          <div
            className="sub-menu"
            data-sub-menu=""
            onClick={(event) => event.stopPropagation()}
          >
            <button
              type="button"
              className="sub-menu-trigger"
              aria-label={t("common.actions")}
              {...menuTrigger(menuOpen)}
              disabled={pageBusy && !menuOpen}
              onClick={onToggleMenu}
            >
              {working ? "…" : "⋮"}
            </button>
            {menuOpen && (
              <div className="sub-menu-pop" role="menu">
                {MENU.filter((item) => item.shown(sub.source_kind)).map((item) => (
                  <button
                    key={item.action}
                    type="button"
                    role="menuitem"
                    className={`sub-menu-item${item.action === "delete" ? " danger" : ""}`}
                    disabled={pageBusy}
                    onClick={() => {
                      onToggleMenu();
                      onAction(item.action);
                    }}
                  >
                    {t(item.key)}
                  </button>
                ))}
              </div>
            )}
          </div>
        </div>
      </div>
      <div className="sub-card-meta muted">
        <span>{generated ? t("config.nodes", { n: sub.node_count }) : t("config.customReadonly")}</span>
        {(sub.skipped_count ?? 0) > 0 && <span className="warn">{t("config.skipped", { n: sub.skipped_count ?? 0 })}</span>}
        {typeKey && <span className="sub-type-tag">{t(typeKey)}</span>}
      </div>
      <TrafficBlock sub={sub} />
    </article>
  );
}

const GROUPS: ReadonlyArray<{ key: string; title: TextKey; empty: TextKey; member: (kind: string) => boolean }> = [
  { key: "url", title: "config.groupSubscription", empty: "config.groupSubscriptionEmpty", member: (kind) => kind === "url" },
  { key: "local", title: "config.groupLocal", empty: "config.groupLocalEmpty", member: (kind) => kind !== "url" && kind !== "custom" },
  { key: "custom", title: "config.groupCustom", empty: "config.groupCustomEmpty", member: (kind) => kind === "custom" },
];

/** The dialog's record for a stored profile; a node kept only as its link is edited as pasted text. */
export function editDraft(detail: SubscriptionDetail): AddConfigInitial {
  const source = detail.source_kind;
  let kind: AddConfigInitial["kind"] = source === "file" || source === "text" || source === "node" || source === "custom" ? source : "url";
  const asLink = kind === "node" && Boolean(detail.uri) && !(typeof detail.node?.server === "string" && detail.node.server !== "");
  if (asLink) kind = "text";
  return {
    name: detail.name,
    kind,
    url: detail.url ?? "",
    content: detail.content || (asLink ? detail.uri : "") || "",
    uri: detail.uri ?? "",
    node: asLink ? undefined : detail.node,
    viaProxy: detail.via_proxy ?? false,
    autoUpdate: Boolean(detail.auto_update),
    autoUpdateIntervalMin: detail.auto_update_interval_min || 1440,
    userAgent: detail.user_agent ?? "",
  };
}

const REFRESH_WORKERS = 4;

function message(e: unknown): string {
  return String(e instanceof Error ? e.message : e);
}

interface DialogState {
  editId: string | null;
  initial: AddConfigInitial | null;
}

/** The profiles: remote subscriptions, local profiles and custom configs. */
export default function ConfigPage() {
  const { t } = useI18n();
  // The profiles and the settings they depend on (mix mode, the runtime source) are read together.
  const { data, loading, error, clearError, reload } = useCommandLoad(() => Promise.all([listSubscriptions(), getSettings()]));
  const subs = data?.[0] ?? [];
  const firstLoad = loading && data === null;
  const [failure, setFailure] = useState<string | null>(null);
  const [dialog, setDialog] = useState<DialogState | null>(null);
  const [dialogError, setDialogError] = useState<string | null>(null);
  const [dialogBusy, setDialogBusy] = useState(false);
  const [existingUrls, setExistingUrls] = useState<readonly string[]>([]);
  const pending = usePendingImport();
  const [refreshing, setRefreshing] = useState<ReadonlySet<string>>(new Set());
  const [refreshingAll, setRefreshingAll] = useState(false);
  const [skipped, setSkipped] = useState<SkippedBlock[] | null>(null);
  const [rawOf, setRawOf] = useState<SubscriptionSummary | null>(null);
  const [supportOf, setSupportOf] = useState<SubscriptionSummary | null>(null);
  const [renameOf, setRenameOf] = useState<SubscriptionSummary | null>(null);
  const [mix, setMix] = useState(() => lastSettings()?.mix_mode ?? false);
  const [runtimeSource, setRuntimeSource] = useState("generated");
  const [openMenuId, setOpenMenuId] = useState<string | null>(null);
  useSelectorDismiss(openMenuId !== null, "[data-sub-menu]", () => setOpenMenuId(null));

  const settings = data?.[1];
  useEffect(() => {
    if (!settings) return;
    setMix(settings.mix_mode ?? false);
    setRuntimeSource(settings.runtime_source || "generated");
  }, [settings]);

  // A subscription link handed to the program opens the add dialog, filled in.
  const { prefill, consume } = pending;
  useEffect(() => {
    if (!prefill) return;
    setDialogError(null);
    setDialog({
      editId: null,
      initial: { name: prefill.name ?? "", kind: "url", url: prefill.url, autoUpdate: true, autoUpdateIntervalMin: 1440 },
    });
    consume();
  }, [prefill, consume]);

  // The stored addresses, for the dialog's duplicate hint; asked again when the list changes size.
  const dialogOpen = dialog !== null;
  const editId = dialog?.editId ?? null;
  useEffect(() => {
    if (!dialogOpen) return;
    let live = true;
    setExistingUrls([]);
    listSubscriptionUrls().then(
      (rows) => live && setExistingUrls(rows.filter((row) => row.id !== editId).map((row) => row.url)),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, [dialogOpen, editId, subs.length]);

  const closeDialog = () => {
    if (dialogBusy) return;
    setDialog(null);
    pending.dismiss();
  };

  const run = useCallback(
    async (work: () => Promise<unknown>) => {
      try {
        await work();
      } catch (e) {
        setFailure(message(e));
      } finally {
        reload();
      }
    },
    [reload],
  );

  const showSkipped = (results: readonly ImportResult[]) => {
    const blocks = results.map(skippedBlock).filter((block): block is SkippedBlock => block !== null);
    if (blocks.length > 0) setSkipped(blocks);
  };

  const openAdd = () => {
    setDialogError(null);
    setDialog({ editId: null, initial: null });
  };

  // Asked for from the Overview: the dialog opens as the page does.
  useEffect(() => {
    if (takeAddProfileRequest()) setDialog({ editId: null, initial: null });
  }, []);

  const openEdit = (id: string) => {
    setDialogError(null);
    setRefreshing((s) => new Set(s).add(id));
    getSubscription(id)
      .then(
        (detail) => setDialog({ editId: id, initial: editDraft(detail) }),
        (e) => setFailure(message(e)),
      )
      .finally(() =>
        setRefreshing((s) => {
          const next = new Set(s);
          next.delete(id);
          return next;
        }),
      );
  };

  const send = (payload: AddConfigPayload, editing: string | null): Promise<ImportResult> => {
    const name = payload.name;
    const interval = payload.autoUpdateIntervalMin || 1440;
    if (editing !== null) {
      return updateSubscription({
        id: editing,
        name,
        kind: payload.kind,
        url: payload.url ?? null,
        content: payload.content ?? null,
        node: payload.node ?? null,
        viaProxy: payload.viaProxy ?? false,
        autoUpdate: Boolean(payload.autoUpdate),
        autoUpdateIntervalMin: interval,
        userAgent: payload.userAgent ?? null,
      });
    }
    return sendAddPayload(payload);
  };

  const submit = (payload: AddConfigPayload) => {
    setDialogBusy(true);
    setDialogError(null);
    send(payload, editId)
      .then(
        (result) => {
          setDialog(null);
          pending.dismiss();
          reload();
          showSkipped([result]);
        },
        (e) => setDialogError(message(e)),
      )
      .finally(() => setDialogBusy(false));
  };

  const refresh = (id: string) => {
    setRefreshing((s) => new Set(s).add(id));
    void run(async () => {
      try {
        showSkipped([await refreshSubscription(id)]);
      } finally {
        setRefreshing((s) => {
          const next = new Set(s);
          next.delete(id);
          return next;
        });
      }
    });
  };

  // At most four refreshes at once; outcomes are gathered in list order.
  const refreshAll = async () => {
    const targets = subs.filter((s) => s.source_kind === "url");
    if (targets.length === 0 || refreshingAll) return;
    setRefreshingAll(true);
    setFailure(null);
    try {
      const outcomes: Array<{ ok: ImportResult } | { err: unknown }> = new Array(targets.length);
      let next = 0;
      const worker = async () => {
        while (next < targets.length) {
          const index = next++;
          try {
            outcomes[index] = { ok: await refreshSubscription(targets[index].id) };
          } catch (err) {
            outcomes[index] = { err };
          }
        }
      };
      await Promise.all(Array.from({ length: Math.min(REFRESH_WORKERS, targets.length) }, worker));
      reload();
      showSkipped(outcomes.flatMap((o) => ("ok" in o ? [o.ok] : [])));
      const failures = outcomes.flatMap((o, index) => {
        if (!("err" in o)) return [];
        const label = targets[index].name || targets[index].id || "?";
        return [`${label}: ${message(o.err) || "unknown"}`];
      });
      if (failures.length > 0) setFailure(failures.slice(0, 5).join("；"));
    } catch (e) {
      setFailure(message(e));
    } finally {
      setRefreshingAll(false);
    }
  };

  const remove = (id: string) => {
    if (!window.confirm(t("config.confirmDelete"))) return;
    setRefreshing((s) => new Set(s).add(id));
    void run(() =>
      removeSubscription(id).finally(() =>
        setRefreshing((s) => {
          const next = new Set(s);
          next.delete(id);
          return next;
        }),
      ),
    );
  };

  const pageBusy = refreshingAll || refreshing.size > 0;

  const act = (sub: SubscriptionSummary, action: MenuAction) => {
    if (action === "edit") openEdit(sub.id);
    else if (action === "update") refresh(sub.id);
    else if (action === "raw") setRawOf(sub);
    else if (action === "support") setSupportOf(sub);
    else if (action === "rename") setRenameOf(sub);
    else remove(sub.id);
  };

  const toggleMix = (next: boolean) => {
    if (pageBusy) return;
    void run(async () => {
      const settings = await setMixMode(next);
      setMix(settings.mix_mode ?? false);
    });
  };

  return (
    <div className="page config-page">
      <PageHeader
        title={t("config.title")}
        desc={t("config.desc")}
        actions={
          <>
            <GlassSwitch
              size="sm"
              checked={mix}
              ready={!firstLoad}
              label={t("config.mix")}
              title={t(mix ? "config.mixEnabled" : "config.mixDisabled")}
              disabled={firstLoad || pageBusy || runtimeSource.startsWith("singbox:")}
              onChange={toggleMix}
            />
            <GlassButton
              icon="↻"
              disabled={pageBusy || !subs.some((s) => s.source_kind === "url")}
              onClick={() => void refreshAll()}
            >
              {refreshingAll ? t("config.refreshing") : t("config.refreshAll")}
            </GlassButton>
            <GlassButton icon="+" variant="primary" className="config-add" disabled={pageBusy} onClick={openAdd}>
              {t("config.add")}
            </GlassButton>
          </>
        }
      />
      {error !== null && <ErrorDialog message={error} onClose={clearError} />}
      {failure !== null && <ErrorDialog message={failure} onClose={() => setFailure(null)} />}
      {skipped !== null && <SkippedNodesReport blocks={skipped} onClose={() => setSkipped(null)} />}
      <AddConfigModal
        open={dialog !== null}
        busy={dialogBusy}
        error={dialogError}
        onDismissError={() => setDialogError(null)}
        isEdit={editId !== null}
        initial={dialog?.initial ?? null}
        existingUrls={existingUrls}
        onClose={closeDialog}
        onSubmit={submit}
      />
      {rawOf && <RawConfigDialog sub={rawOf} onClose={() => setRawOf(null)} />}
      {supportOf && <CoreSupportDialog sub={supportOf} onClose={() => setSupportOf(null)} />}
      <RenameNodesDialog open={renameOf !== null} profileId={renameOf?.id ?? ""} profileName={renameOf?.name ?? ""} onClose={() => setRenameOf(null)} />
      {loading && data === null ? (
        <div className="empty">{t("common.loading")}</div>
      ) : subs.length === 0 ? (
        <div className="empty card">
          <p>{t("config.empty")}</p>
          <p className="muted">{t("config.emptyHint")}</p>
          <GlassButton icon="+" variant="primary" onClick={openAdd}>
            {t("config.add")}
          </GlassButton>
        </div>
      ) : (
        <div className="config-groups">
          {GROUPS.map((group) => {
            const members = subs.filter((sub) => group.member(sub.source_kind));
            return (
              <section className="config-group" key={group.key} data-group={group.key}>
                <h2 className="config-group-title">{t(group.title)}</h2>
                {members.length === 0 ? (
                  <p className="config-group-empty muted">{t(group.empty)}</p>
                ) : (
                  <div className="sub-grid">
                    {members.map((sub) => (
                      <SubscriptionCard
                        key={sub.id}
                        sub={sub}
                        runtimeSource={runtimeSource}
                        pageBusy={pageBusy}
                        working={refreshing.has(sub.id) || (refreshingAll && openMenuId === sub.id)}
                        menuOpen={openMenuId === sub.id}
                        onToggleMenu={() => setOpenMenuId((open) => (open === sub.id ? null : sub.id))}
                        onActivate={() => {
                          setFailure(null);
                          void run(() => activateSubscription(sub.id));
                        }}
                        onAction={(action) => act(sub, action)}
                      />
                    ))}
                  </div>
                )}
              </section>
            );
          })}
        </div>
      )}
    </div>
  );
}
