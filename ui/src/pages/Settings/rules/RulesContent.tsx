import { useEffect, useState } from "react";
import { errorText } from "../../../api/client";
import { listRemoteRuleItems } from "../../../api/remoteRules";
import { removeRule, setRuleEnabled } from "../../../api/rules";
import type { GeodataState, NodeView, ProxyChain, RemoteRuleItemsPage, Rule, RuleSetSummary } from "../../../api/types";
import { GlassButton } from "../../../components/GlassButton";
import { GlassSwitchControl } from "../../../components/GlassSwitchControl";
import { menuTrigger } from "../../../hooks/useMenuKeyboard";
import { useI18n } from "../../../i18n/LocaleProvider";
import { formatBytes } from "../../../lib/format";
import {
  SYSTEM_GEO_SETS,
  effectiveRuleTarget,
  formatUnixTime,
  geodataFileName,
  isGeodataSet,
  remoteOf,
  ruleMatchesFilter,
  ruleTargetBadge,
  ruleTypeLabelKey,
  type GeodataCore,
} from "./ruleModel";

const PAGE_SIZE = 100;
const QUERY_DELAY_MS = 180;
const MENU_ROOM_PX = 78;

/** Whether a row menu has room below its trigger inside every scrolling ancestor. */
function menuOpensDown(trigger: HTMLElement): boolean {
  let lower = window.innerHeight;
  let upper = 0;
  for (let el = trigger.parentElement; el && el !== document.body; el = el.parentElement) {
    const style = getComputedStyle(el);
    if (/(auto|scroll|hidden)/.test(style.overflow + style.overflowY)) {
      const box = el.getBoundingClientRect();
      lower = Math.min(lower, box.bottom);
      upper = Math.max(upper, box.top);
    }
  }
  const box = trigger.getBoundingClientRect();
  const below = lower - box.bottom - 6;
  const above = box.top - upper - 6;
  return below >= MENU_ROOM_PX || below >= above;
}

interface Props {
  set: RuleSetSummary | null;
  rules: ReadonlyArray<Rule>;
  filter: string;
  nodes: ReadonlyArray<NodeView>;
  chains: ReadonlyArray<ProxyChain>;
  openMenu: string | null;
  setOpenMenu: (id: string | null) => void;
  onEdit: (rule: Rule) => void;
  onChanged: () => Promise<void>;
  onError: (failure: unknown) => void;
  geoCore: GeodataCore | null;
  geodata: GeodataState | null;
  geodataUpdating: boolean;
  onUpdateGeodata: () => void;
}

/** The selected set's rules, or for a remote set its download state and cached items. */
export function RulesContent(p: Props) {
  if (p.set && p.geoCore && isGeodataSet(p.set, p.geoCore)) return <GeodataPanel {...p} set={p.set} core={p.geoCore} />;
  return remoteOf(p.set) ? <RemoteView set={p.set!} filter={p.filter} /> : <RulesTable {...p} />;
}

/** Under Xray or mihomo the system geo sets are served by that core's geodata files. */
function GeodataPanel({ set, core, geodata, geodataUpdating, onUpdateGeodata }: Props & { set: RuleSetSummary; core: GeodataCore }) {
  const { t } = useI18n();
  const geo = SYSTEM_GEO_SETS[set.id];
  const file = geodata?.[geo.kind];
  return (
    <div className="card remote-rule-status">
      <div>{t("rules.xrayGeoHint", { matcher: geo.matcher })}</div>
      <div className="muted">{t(core === "mihomo" ? "rules.mihomoGeoSource" : "rules.xrayGeoSource")}</div>
      <div className="remote-cache-row">
        <span className="muted">{t("rules.cacheFile")}</span>
        <code className="remote-cache-path">
          {geodataFileName(core, geo.kind)}
          {file?.present && ` · ${formatBytes(file.bytes)} · ${formatUnixTime(file.modified_at)}`}
        </code>
        <GlassButton disabled={geodataUpdating} onClick={onUpdateGeodata}>
          {t(geodataUpdating ? "rules.xrayGeoUpdating" : "rules.xrayGeoUpdate")}
        </GlassButton>
      </div>
      {file && !file.present && <div className="muted">{t("rules.xrayGeoMissing")}</div>}
    </div>
  );
}

function RulesTable({ set, rules, filter, nodes, chains, openMenu, setOpenMenu, onEdit, onChanged, onError }: Props) {
  const { t } = useI18n();
  const [menuDown, setMenuDown] = useState(true);
  const typeLabel = (type: string) => {
    const key = ruleTypeLabelKey(type);
    return key ? t(key) : type;
  };
  const shown = rules.filter((rule) => ruleMatchesFilter(rule, filter, typeLabel(rule.type)));
  if (shown.length === 0) return <div className="empty card muted">{t("rules.empty")}</div>;

  const nodeName = (id: string) => nodes.find((n) => n.id === id)?.name ?? null;
  const chainName = (id: string) => chains.find((c) => c.id === id)?.name ?? null;

  const toggle = (rule: Rule) => {
    if (!set) return;
    setRuleEnabled(rule.id, !rule.enabled, set.id).then(onChanged).catch(onError);
  };
  const remove = (rule: Rule) => {
    setOpenMenu(null);
    if (!set || !window.confirm(t("rules.deleteRuleConfirm"))) return;
    removeRule(rule.id, set.id).then(onChanged).catch(onError);
  };

  return (
    <div className="card table-wrap rules-table-wrap">
      <table className="rules-table" aria-label={set ? t("names.rulesOf", { name: set.name }) : undefined}>
        <colgroup>
          <col className="col-ord" />
          <col className="col-type" />
          <col className="col-payload" />
          <col className="col-target" />
          <col className="col-enabled" />
          <col className="col-actions" />
        </colgroup>
        <thead>
          <tr>
            <th>{t("rules.ord")}</th>
            <th>{t("rules.type")}</th>
            <th>{t("rules.payload")}</th>
            <th>{t("rules.target")}</th>
            <th>{t("rules.enable")}</th>
            <th>
              <span className="visually-hidden">{t("common.actions")}</span>
            </th>
          </tr>
        </thead>
        <tbody>
          {shown.map((rule) => {
            const badge = ruleTargetBadge(
              { ...rule, target: effectiveRuleTarget(rule.target, set?.strategy) },
              t,
              nodeName,
              chainName,
            );
            const staleHint =
              badge.stale && rule.target === "node"
                ? t("rules.nodeStaleHint")
                : badge.stale
                  ? t("rules.chainStaleHint")
                  : rule.target === "node"
                    ? (rule.node_id ?? badge.text)
                    : badge.text;
            return (
              <tr
                key={rule.id}
                className={rule.enabled ? "rule-row" : "rule-row row-disabled"}
                tabIndex={0}
                onClick={() => onEdit(rule)}
                onKeyDown={(e) => {
                  if (e.target !== e.currentTarget || (e.key !== "Enter" && e.key !== " ")) return;
                  e.preventDefault();
                  onEdit(rule);
                }}
              >
                <td className="rule-ord">{rule.ord}</td>
                <td>
                  <code className="rule-type">{typeLabel(rule.type)}</code>
                </td>
                <td className="rule-payload" title={rule.payload}>
                  {rule.payload}
                </td>
                <td>
                  <span className={`pill ${badge.className}`} title={staleHint}>
                    {badge.text}
                  </span>
                </td>
                <td onClick={(e) => e.stopPropagation()}>
                  <GlassSwitchControl
                    size="sm"
                    checked={rule.enabled}
                    title={t(rule.enabled ? "rules.disableRule" : "rules.enableRule")}
                    onChange={() => toggle(rule)}
                  />
                </td>
                <td onClick={(e) => e.stopPropagation()}>
                  <div className="rule-menu" data-rule-menu>
                    <button
                      type="button"
                      className="rule-menu-trigger"
                      aria-label={t("rules.menuAria")}
                      {...menuTrigger(openMenu === rule.id)}
                      onClick={(e) => {
                        if (openMenu === rule.id) {
                          setOpenMenu(null);
                          return;
                        }
                        setMenuDown(menuOpensDown(e.currentTarget));
                        setOpenMenu(rule.id);
                      }}
                    >
                      ⋮
                    </button>
                    {openMenu === rule.id && (
                      <div className={`rule-menu-pop ${menuDown ? "open-down" : "open-up"}`} role="menu">
                        <button
                          type="button"
                          role="menuitem"
                          onClick={() => {
                            setOpenMenu(null);
                            onEdit(rule);
                          }}
                        >
                          {t("common.edit")}
                        </button>
                        <button type="button" role="menuitem" className="danger" onClick={() => remove(rule)}>
                          {t("common.delete")}
                        </button>
                      </div>
                    )}
                  </div>
                </td>
              </tr>
            );
          })}
        </tbody>
      </table>
    </div>
  );
}

function RemoteView({ set, filter }: { set: RuleSetSummary; filter: string }) {
  const { t } = useI18n();
  const remote = remoteOf(set)!;
  const [browsing, setBrowsing] = useState(false);
  const [pageNo, setPageNo] = useState(0);
  const [loading, setLoading] = useState(false);
  const [page, setPage] = useState<RemoteRuleItemsPage | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const path = remote.local_path ?? null;

  useEffect(() => {
    setBrowsing(false);
    setPageNo(0);
  }, [set.id]);
  useEffect(() => setPageNo(0), [filter]);

  useEffect(() => {
    if (!browsing || !path) {
      setPage(null);
      setLoadError(null);
      setLoading(false);
      return;
    }
    let current = true;
    const timer = setTimeout(() => {
      setLoading(true);
      setLoadError(null);
      listRemoteRuleItems(set.id, pageNo * PAGE_SIZE, PAGE_SIZE, filter)
        .then(
          (answer) => {
            if (!current) return;
            if (answer.total > 0 && answer.items.length === 0 && pageNo > 0) setPageNo(0);
            else setPage(answer);
          },
          (failure: unknown) => current && setLoadError(errorText(failure)),
        )
        .finally(() => current && setLoading(false));
    }, QUERY_DELAY_MS);
    return () => {
      current = false;
      clearTimeout(timer);
    };
  }, [browsing, path, set.id, pageNo, filter]);

  let status: string;
  if (remote.download_status === "downloading") status = t("rules.remoteDownloadingHint");
  else if (remote.download_status === "error")
    status = t("rules.remoteDownloadFailed", { error: remote.download_error || t("rules.unknownError") });
  else if (path)
    status = browsing
      ? t("rules.remoteParsedHint", { n: set.rule_count })
      : t("rules.remoteCachedHint", { n: set.rule_count ?? remote.rule_count ?? 0 });
  else status = t("rules.remoteWaitingHint");

  return (
    <>
      <div className="card remote-rule-status">
        <div>{status}</div>
        {path && (
          <div className="remote-cache-row">
            <span className="muted">{t("rules.cacheFile")}</span>
            <code className="remote-cache-path" title={path}>
              {path}
            </code>
            {!browsing && <GlassButton onClick={() => setBrowsing(true)}>{t("rules.parseAndShow")}</GlassButton>}
          </div>
        )}
      </div>
      {loading && !page ? (
        <div className="empty muted">{t("rules.parsingRules")}</div>
      ) : loadError !== null ? (
        <div className="empty card error">{t("rules.parseFailed", { error: loadError })}</div>
      ) : page && page.items.length > 0 ? (
        <div className="card table-wrap remote-rules-wrap">
          <table className="remote-rules-table" aria-label={t("names.rulesOf", { name: set.name })}>
            <thead>
              <tr>
                <th className="col-index">#</th>
                <th className="col-kind">{t("rules.type")}</th>
                <th>{t("rules.matchCondition")}</th>
              </tr>
            </thead>
            <tbody>
              {page.items.map((item) => {
                const key = ruleTypeLabelKey(item.kind);
                return (
                  <tr key={item.index}>
                    <td className="rule-ord">{item.index}</td>
                    <td>
                      <code>{key ? t(key) : item.kind}</code>
                    </td>
                    <td>
                      {item.complex ? (
                        <details className="remote-rule-details">
                          <summary title={item.summary}>{item.summary || t("rules.viewRawRule")}</summary>
                          <pre>{item.raw}</pre>
                          {item.raw_truncated && <div className="muted">{t("rules.truncatedHint")}</div>}
                        </details>
                      ) : (
                        item.summary
                      )}
                    </td>
                  </tr>
                );
              })}
            </tbody>
          </table>
          <div className="remote-rule-pagination">
            <span>
              {page.offset + 1}–{page.offset + page.items.length} / {page.total}
            </span>
            <GlassButton disabled={pageNo === 0 || loading} onClick={() => setPageNo(Math.max(0, pageNo - 1))}>
              {t("rules.prevPage")}
            </GlassButton>
            <GlassButton
              disabled={page.offset + page.items.length >= page.total || loading}
              onClick={() => setPageNo(pageNo + 1)}
            >
              {t("rules.nextPage")}
            </GlassButton>
          </div>
        </div>
      ) : browsing && path ? (
        <div className="empty card muted">{t(filter.trim() ? "rules.noMatchRemote" : "rules.emptyRemote")}</div>
      ) : null}
    </>
  );
}
