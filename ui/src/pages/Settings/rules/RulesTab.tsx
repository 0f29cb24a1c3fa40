import { useCallback, useEffect, useRef, useState } from "react";
import { errorText, lastSettings } from "../../../api/client";
import { refreshGeodata } from "../../../api/cores";
import { onRemoteRuleSetStatus, onRuleSetApplyStatus } from "../../../api/events";
import { listAllNodes, listChains, listPools } from "../../../api/nodes";
import { refreshRemoteRuleSet } from "../../../api/remoteRules";
import {
  batchSetRuleTargets,
  deleteRuleSet,
  getRuleSet,
  listRuleSets,
  reorderRuleSets,
  resetBuiltinRuleSet,
  resetRuleSet,
  setRuleSetDnsStrategy,
  setRuleSetEnabled,
} from "../../../api/rules";
import { getSettings, patchSettings } from "../../../api/settings";
import type { GeodataState, NodePool, NodeView, ProxyChain, Rule, RuleSetDnsStrategy, RuleSetSummary, RuleTarget } from "../../../api/types";
import { ErrorDialog } from "../../../components/ErrorDialog";
import { GlassButton } from "../../../components/GlassButton";
import { SegmentedControl } from "../../../components/SegmentedControl";
import { useI18n } from "../../../i18n/LocaleProvider";
import { useSelectorDismiss } from "../../../hooks/useDismiss";
import { RuleEditorDialog, type RuleEditorTarget } from "./RuleEditorDialog";
import { RuleSetItem } from "./RuleSetItem";
import { EditRuleSetDialog, NewRuleSetDialog } from "./RuleSetDialogs";
import { RulesContent } from "./RulesContent";
import { SYSTEM_GEO_SETS, geodataCoreOf, isInertSet, nodeIdsOf, routeLabelKey, type GeodataCore } from "./ruleModel";
import { moveToIndex, useRuleSetDrag } from "../../../hooks/useRuleSetDrag";
import { NamedInput } from "../../../components/NamedInput";

type FinalRoute = "proxy" | "direct" | "block";

function finalRouteOf(value: string | null | undefined): FinalRoute {
  const v = (value ?? "").toLowerCase();
  return v === "direct" || v === "block" ? v : "proxy";
}

function preferredSet(sets: ReadonlyArray<RuleSetSummary>): string | null {
  return (sets.find((s) => s.enabled) ?? sets[0])?.id ?? null;
}

/** Removes a listener, also one whose registration finishes after the tab closed. */
function follow(register: Promise<() => void>, live: { current: boolean }): () => void {
  let release: (() => void) | null = null;
  void register.then((unlisten) => {
    if (live.current) release = unlisten;
    else unlisten();
  });
  return () => release?.();
}

/** The rules tab: the ordered rule sets on the left, the selected set's rules on the right. */
export function RulesTab({ embedded = false }: { embedded?: boolean }) {
  const { t } = useI18n();
  const [sets, setSets] = useState<RuleSetSummary[]>([]);
  const [selectedId, setSelectedId] = useState<string | null>(null);
  const [rules, setRules] = useState<Rule[]>([]);
  const [filter, setFilter] = useState("");
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const [finalRoute, setFinalRoute] = useState<FinalRoute>(() => finalRouteOf(lastSettings()?.route_final));
  const [finalBusy, setFinalBusy] = useState(false);
  const [geoCore, setGeoCore] = useState<GeodataCore | null>(() => geodataCoreOf(lastSettings()?.core_type));
  const [geodata, setGeodata] = useState<GeodataState | null>(null);
  const [busy, setBusy] = useState(false);
  const [setMenu, setSetMenu] = useState<string | null>(null);
  const [ruleMenu, setRuleMenu] = useState<string | null>(null);
  const [downloading, setDownloading] = useState<ReadonlySet<string>>(new Set());
  const [applying, setApplying] = useState<ReadonlySet<string>>(new Set());
  const toggleCounts = useRef(new Map<string, number>());
  const rollback = useRef(new Map<string, boolean>());
  const reorderInFlight = useRef(false);
  const [nodes, setNodes] = useState<NodeView[]>([]);
  const [chains, setChains] = useState<ProxyChain[]>([]);
  const [pools, setPools] = useState<NodePool[]>([]);
  const [editor, setEditor] = useState<RuleEditorTarget | null>(null);
  const [creating, setCreating] = useState(false);
  const [editingSet, setEditingSet] = useState<RuleSetSummary | null>(null);
  const live = useRef(true);
  const selectedRef = useRef<string | null>(null);
  selectedRef.current = selectedId;

  const selected = sets.find((s) => s.id === selectedId) ?? null;

  const withId = (ids: ReadonlySet<string>, id: string, on: boolean) => {
    const next = new Set(ids);
    if (on) next.add(id);
    else next.delete(id);
    return next;
  };

  const reloadNodes = useCallback(() => {
    listAllNodes().then(setNodes, () => setNodes([]));
  }, []);
  const reloadChains = useCallback(() => {
    listChains().then(setChains, () => setChains([]));
  }, []);

  const loadRules = useCallback(async (id: string | null) => {
    if (id === null) {
      setRules([]);
      return;
    }
    const set = await getRuleSet(id);
    if (selectedRef.current === id) setRules([...set.rules].sort((a, b) => a.ord - b.ord));
  }, []);

  const reloadSets = useCallback(async () => {
    const list = await listRuleSets();
    setSets(list);
    setSelectedId((current) => (current !== null && list.some((s) => s.id === current) ? current : preferredSet(list)));
    return list;
  }, []);

  const fullLoad = useCallback(async () => {
    setError(null);
    try {
      await getSettings().then(
        (s) => {
          setFinalRoute(finalRouteOf(s.route_final));
          setGeoCore(geodataCoreOf(s.core_type));
        },
        () => undefined,
      );
      await reloadSets();
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setLoading(false);
    }
  }, [reloadSets]);

  useEffect(() => {
    live.current = true;
    void fullLoad();
    reloadNodes();
    reloadChains();
    const stopApply = follow(
      onRuleSetApplyStatus((event) => {
        if (event.status === "restarting") {
          setApplying((ids) => withId(ids, event.id, true));
          return;
        }
        setApplying((ids) => withId(ids, event.id, false));
        if (event.status === "ready") {
          void reloadSets().catch(() => undefined);
          return;
        }
        const previous = rollback.current.get(event.id);
        if (previous !== undefined) {
          setSets((list) => list.map((s) => (s.id === event.id ? { ...s, enabled: previous } : s)));
        }
        setError(event.error || t("rules.restartFailed"));
      }),
      live,
    );
    const stopRemote = follow(
      onRemoteRuleSetStatus((event) => {
        setDownloading((ids) => withId(ids, event.id, event.status === "downloading"));
        if (event.status === "error" && event.error) setError(event.error);
        void reloadSets().catch(() => undefined);
      }),
      live,
    );
    return () => {
      live.current = false;
      stopApply();
      stopRemote();
    };
    // The listeners live as long as the tab; texts come from the current locale.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  useEffect(() => {
    setRules([]);
    loadRules(selectedId).catch((failure: unknown) => setError(errorText(failure)));
  }, [selectedId, loadRules]);

  useEffect(() => {
    if (geoCore === null) return;
    let current = true;
    refreshGeodata(false, geoCore).then(
      (state) => current && setGeodata(state),
      () => undefined,
    );
    return () => {
      current = false;
    };
  }, [geoCore]);

  const updateGeodata = (id: string) => {
    if (geoCore === null) return;
    setDownloading((ids) => withId(ids, id, true));
    refreshGeodata(true, geoCore)
      .then(setGeodata, show)
      .finally(() => setDownloading((ids) => withId(ids, id, false)));
  };

  useSelectorDismiss(setMenu !== null || ruleMenu !== null, "[data-rule-menu], [data-ruleset-menu]", () => {
    setSetMenu(null);
    setRuleMenu(null);
  });

  const show = (failure: unknown) => setError(errorText(failure));

  const changeFinal = (value: FinalRoute) => {
    if (value === finalRoute || finalBusy) return;
    setFinalBusy(true);
    setError(null);
    patchSettings({ routeFinal: value })
      .then((s) => {
        const answered = (s.route_final ?? "").toLowerCase();
        setFinalRoute(answered === "proxy" || answered === "direct" || answered === "block" ? answered : value);
      }, show)
      .finally(() => setFinalBusy(false));
  };

  const toggleSet = (id: string, enabled: boolean) => {
    const set = sets.find((s) => s.id === id);
    if (!set || set.enabled === enabled || (enabled && set.rule_count === 0)) return;
    rollback.current.set(id, set.enabled);
    const count = (toggleCounts.current.get(id) ?? 0) + 1;
    toggleCounts.current.set(id, count);
    setSets((list) => list.map((s) => (s.id === id ? { ...s, enabled } : s)));
    setApplying((ids) => withId(ids, id, true));
    setError(null);
    setRuleSetEnabled(id, enabled).catch((failure: unknown) => {
      if (toggleCounts.current.get(id) !== count) return;
      setSets((list) => list.map((s) => (s.id === id ? { ...s, enabled: set.enabled } : s)));
      setApplying((ids) => withId(ids, id, false));
      show(failure);
    });
  };

  const sendOrder = (next: RuleSetSummary[], previousIds: string[]) => {
    const ids = next.map((s) => s.id);
    setSets(next);
    if (reorderInFlight.current || ids.join("\n") === previousIds.join("\n")) return;
    reorderInFlight.current = true;
    setError(null);
    reorderRuleSets(ids)
      .then(setSets, (failure: unknown) => {
        show(failure);
        void reloadSets().catch(() => undefined);
      })
      .finally(() => {
        reorderInFlight.current = false;
      });
  };

  const { drag, onItemPointerDown } = useRuleSetDrag({ items: sets, onReorder: sendOrder });

  const moveByKey = (id: string, step: -1 | 1) => {
    const at = sets.findIndex((s) => s.id === id);
    const to = at + step;
    if (at < 0 || to < 0 || to >= sets.length) return;
    sendOrder(moveToIndex(sets, id, to), sets.map((s) => s.id));
  };

  const afterChange = async (reloadRulesToo: boolean) => {
    await reloadSets();
    if (reloadRulesToo) await loadRules(selectedRef.current);
  };

  const menuAction = {
    dns: (set: RuleSetSummary, strategy: RuleSetDnsStrategy) => {
      setSetMenu(null);
      if (set.dns_strategy === strategy) return;
      setRuleSetDnsStrategy(set.id, strategy)
        .then(() => afterChange(false))
        .catch(show);
    },
    route: (set: RuleSetSummary, target: RuleTarget, chainId?: string) => {
      setSetMenu(null);
      if (target === "chain") {
        if (!chainId || (set.strategy === "chain" && set.chain_id === chainId)) return;
      } else if (set.strategy === target) return;
      batchSetRuleTargets(set.id, target, target === "chain" ? { chainId } : {})
        .then(() => afterChange(set.id === selectedRef.current))
        .catch(show);
    },
    edit: (set: RuleSetSummary) => {
      setSetMenu(null);
      reloadNodes();
      reloadChains();
      listPools().then(setPools, () => setPools([]));
      setEditingSet(set);
    },
    reset: (set: RuleSetSummary) => {
      setSetMenu(null);
      if (!window.confirm(t("rules.resetSingleConfirm", { name: set.name }))) return;
      resetRuleSet(set.id)
        .then(() => afterChange(set.id === selectedRef.current))
        .catch(show);
    },
    update: (set: RuleSetSummary) => {
      setSetMenu(null);
      if (geoCore !== null && set.builtin && set.id in SYSTEM_GEO_SETS) {
        updateGeodata(set.id);
        return;
      }
      setDownloading((ids) => withId(ids, set.id, true));
      setError(null);
      refreshRemoteRuleSet(set.id)
        .catch(show)
        .then(() => reloadSets().catch(() => undefined))
        .finally(() => setDownloading((ids) => withId(ids, set.id, false)));
    },
    remove: (set: RuleSetSummary) => {
      setSetMenu(null);
      if (busy || !window.confirm(t("rules.deleteSetConfirm", { name: set.name }))) return;
      setBusy(true);
      setError(null);
      deleteRuleSet(set.id)
        .then(() => fullLoad())
        .catch(show)
        .finally(() => setBusy(false));
    },
  };

  const resetAll = () => {
    if (!window.confirm(t("rules.resetAllBuiltinConfirm"))) return;
    setBusy(true);
    setError(null);
    resetBuiltinRuleSet()
      .then(() => fullLoad())
      .catch(show)
      .finally(() => setBusy(false));
  };

  const shownSets = drag ? sets.filter((s) => s.id !== drag.id) : sets;
  const items: Array<RuleSetSummary | "gap"> = [...shownSets];
  if (drag) items.splice(drag.insertIndex, 0, "gap");

  const remote = selected?.remote !== undefined && selected?.remote !== null;
  const pool = selected ? nodeIdsOf(selected).length : 0;
  const body = (
    <div className="rules-layout">
      <aside className="card ruleset-list rules-route-list">
        <div className="ruleset-list-actions">
          <GlassButton icon="+" className="ruleset-new" title={t("rules.newSetTitle")} onClick={() => {
            reloadNodes();
            reloadChains();
            setCreating(true);
          }}>
            {t("rules.newSet")}
          </GlassButton>
          <GlassButton icon="↺" title={t("rules.resetAllBuiltinHint")} disabled={busy} onClick={resetAll}>
            {t("rules.resetAllBuiltin")}
          </GlassButton>
        </div>
        <div className="ruleset-final" title={t("rules.finalHint")}>
          <span>{t("rules.final")}</span>
          <SegmentedControl
            value={finalRoute}
            disabled={finalBusy}
            options={[
              { value: "proxy", label: t("rules.finalProxy") },
              { value: "direct", label: t("rules.finalDirect") },
              { value: "block", label: t("rules.finalBlock") },
            ]}
            onChange={changeFinal}
          />
        </div>
        <div className="ruleset-list-title">
          {t("rules.sets")} <span className="muted">{t("rules.dragHint")}</span>
        </div>
        <div className="ruleset-list-items" role="list" aria-label={t("rules.sets")}>
        {(() => {
          let position = 0;
          return items.map((item) => {
            position += 1;
            if (item === "gap") {
              return <div key="__gap" className="ruleset-drop-gap" aria-hidden="true" style={{ height: drag?.height }} />;
            }
            const index = sets.findIndex((s) => s.id === item.id);
            return (
              <RuleSetItem
                key={item.id}
                set={item}
                position={position}
                selected={item.id === selectedId}
                menuOpen={setMenu === item.id}
                opensDown={index < Math.ceil(sets.length / 2)}
                downloading={downloading.has(item.id)}
                applying={applying.has(item.id)}
                inert={isInertSet(item, geoCore)}
                chains={chains}
                onPointerDown={(e) => onItemPointerDown(item.id, e)}
                onSelect={() => setSelectedId(item.id)}
                onMove={(step) => moveByKey(item.id, step)}
                onToggle={(enabled) => toggleSet(item.id, enabled)}
                onMenu={() => {
                  setRuleMenu(null);
                  setSetMenu(setMenu === item.id ? null : item.id);
                  reloadChains();
                }}
                actions={menuAction}
              />
            );
          });
        })()}
        </div>
      </aside>
      <section className="rules-main">
        <div className="rules-toolbar card">
          <span className="muted">{t("rules.routeLabel")}</span>
          <span
            className={`pill target-${selected?.strategy ?? "proxy"} rules-strategy-pill`}
            title={t("rules.strategyEditHint")}
            aria-label={t("rules.routeStrategyAria")}
          >
            {t(routeLabelKey(selected?.strategy ?? "proxy"))}
            {pool >= 2 && ` · ${t("rules.nodePoolCount", { n: pool })}`}
          </span>
          <NamedInput
            className="search rules-filter"
            placeholder={t("rules.filter")}
            value={filter}
            onChange={(e) => setFilter(e.target.value)}
          />
          <GlassButton
            icon="+"
            className="rules-add"
            title={t("rules.addRuleTitle")}
            disabled={!selected || remote}
            onClick={() => {
              reloadNodes();
              reloadChains();
              setEditor({ rule: null });
            }}
          >
            {t("common.add")}
          </GlassButton>
        </div>
        {loading ? (
          <div className="empty">{t("common.loading")}</div>
        ) : (
          <RulesContent
            set={selected}
            rules={rules}
            filter={filter}
            nodes={nodes}
            chains={chains}
            openMenu={ruleMenu}
            setOpenMenu={(id) => {
              setSetMenu(null);
              setRuleMenu(id);
            }}
            onEdit={(rule) => {
              reloadNodes();
              reloadChains();
              setEditor({ rule });
            }}
            onChanged={() => afterChange(true)}
            onError={show}
            geoCore={geoCore}
            geodata={geodata}
            geodataUpdating={selected !== null && downloading.has(selected.id)}
            onUpdateGeodata={() => selected && updateGeodata(selected.id)}
          />
        )}
      </section>
      {editor && selected && (
        <RuleEditorDialog
          set={selected}
          target={editor}
          nodes={nodes}
          chains={chains}
          onClose={() => setEditor(null)}
          onSaved={async () => {
            setEditor(null);
            await afterChange(true).catch(show);
            reloadNodes();
          }}
          onError={show}
          onConverted={() => afterChange(true)}
        />
      )}
      {creating && (
        <NewRuleSetDialog
          nodes={nodes}
          chains={chains}
          onClose={() => setCreating(false)}
          onError={show}
          onCreated={async (id, remoteSet) => {
            await reloadSets().catch(show);
            setSelectedId(id);
            setRules([]);
            setCreating(false);
            if (remoteSet) menuAction.update({ id } as RuleSetSummary);
          }}
        />
      )}
      {editingSet && (
        <EditRuleSetDialog
          set={editingSet}
          nodes={nodes}
          chains={chains}
          pools={pools}
          onClose={() => setEditingSet(null)}
          onError={show}
          onSaved={async (batched, addressChanged) => {
            const id = editingSet.id;
            await Promise.all([
              reloadSets(),
              batched && id === selectedRef.current ? loadRules(id) : Promise.resolve(),
            ]).catch(show);
            setEditingSet(null);
            if (addressChanged) menuAction.update(editingSet);
          }}
        />
      )}
      {error !== null && <ErrorDialog message={error} onClose={() => setError(null)} />}
    </div>
  );
  return embedded ? <div className="settings-embed rules-embed">{body}</div> : body;
}
