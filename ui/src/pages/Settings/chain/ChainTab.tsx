import { Suspense, lazy, useCallback, useEffect, useId, useMemo, useRef, useState } from "react";
import { errorText } from "../../../api/client";
import { deleteChain, deletePool, listAllNodes, listChainUsage, listChains, listPools } from "../../../api/nodes";
import type { NodePool, NodeView, ProxyChain } from "../../../api/types";
import { Dialog } from "../../../components/Dialog";
import { ErrorDialog } from "../../../components/ErrorDialog";
import { GlassButton } from "../../../components/GlassButton";
import { useSelectorDismiss } from "../../../hooks/useDismiss";
import { useI18n } from "../../../i18n/LocaleProvider";
import { ChainDiagnosisDialog } from "./ChainDiagnosisDialog";
import { PoolGlyph, RowActionMenu } from "./ChainParts";
import { PoolEditorDialog } from "./PoolEditorDialog";
import { hopLabel, keywordSummary, menuOpensUp, poolHopCounts, poolMemberCount } from "./chainModel";
import "./chain.css";

// The graph canvas is large; it loads when a chain dialog first opens.
const ChainEditorDialog = lazy(() => import("./ChainEditorDialog"));

type Target<T> = { item: T | null } | null;
type Deleting = { kind: "pool" | "chain"; id: string; name: string } | null;

/** The chain tab: node pools and proxy chains, their editors, deletion and diagnosis. */
export function ChainTab() {
  const { t } = useI18n();
  const [pools, setPools] = useState<NodePool[]>([]);
  const [chains, setChains] = useState<ProxyChain[]>([]);
  const [nodes, setNodes] = useState<NodeView[]>([]);
  const [usage, setUsage] = useState<Record<string, string[]>>({});
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const [poolTarget, setPoolTarget] = useState<Target<NodePool>>(null);
  const [chainTarget, setChainTarget] = useState<Target<ProxyChain>>(null);
  const [diagnosing, setDiagnosing] = useState<ProxyChain | null>(null);
  const [deleting, setDeleting] = useState<Deleting>(null);
  const [menu, setMenu] = useState<string | null>(null);
  const live = useRef(true);

  const load = useCallback(async () => {
    setLoading(true);
    setError(null);
    try {
      const [p, c, n, u] = await Promise.all([listPools(), listChains(), listAllNodes(), listChainUsage()]);
      if (!live.current) return;
      setPools(p);
      setChains(c);
      setNodes(n);
      setUsage(u ?? {});
    } catch (failure) {
      if (live.current) setError(errorText(failure));
    } finally {
      if (live.current) setLoading(false);
    }
  }, []);

  useEffect(() => {
    live.current = true;
    void load();
    return () => {
      live.current = false;
    };
  }, [load]);

  useSelectorDismiss(menu !== null, "[data-chain-menu]", () => setMenu(null));

  const nodeMap = useMemo(() => new Map(nodes.map((node) => [node.id, node])), [nodes]);
  const poolMap = useMemo(() => new Map(pools.map((pool) => [pool.id, pool])), [pools]);
  const hopCounts = useMemo(() => poolHopCounts(chains), [chains]);

  const confirmDelete = async () => {
    if (!deleting) return;
    const { kind, id } = deleting;
    setDeleting(null);
    try {
      await (kind === "pool" ? deletePool(id) : deleteChain(id));
    } catch (failure) {
      setError(errorText(failure));
      return;
    }
    await load();
  };

  const saved = (close: () => void) => () => {
    close();
    void load();
  };

  return (
    <div className="settings-embed chain-embed">
      <section className="chain-section">
        <div className="chain-section-head">
          <h2>{t("chain.poolsHeading")}</h2>
          <GlassButton onClick={() => setPoolTarget({ item: null })}>{t("common.create")}</GlassButton>
        </div>
        {loading && pools.length === 0 ? (
          <div className="muted">{t("common.loading")}</div>
        ) : pools.length === 0 ? (
          <div className="muted">{t("chain.noPoolsYet")}</div>
        ) : (
          <div className={`card chain-pool-list${menu?.startsWith("pool-") ? " menu-open" : ""}`}>
            {pools.map((pool, index) => {
              const summary = pool.mode.mode === "keyword" ? keywordSummary(pool.mode.include, pool.mode.exclude) : "";
              const used = hopCounts.get(pool.id) ?? 0;
              return (
                <div
                  key={pool.id}
                  className="chain-pool-row"
                  data-pool-id={pool.id}
                  title={pool.mode.mode === "keyword" ? summary : undefined}
                >
                  <span className="chain-pool-name">
                    <PoolGlyph className="chain-pool-glyph" />
                    {pool.name}
                  </span>
                  {pool.mode.mode === "keyword" && <span className="chain-pool-row-kw">{summary}</span>}
                  {pool.mode.mode === "explicit" ? (
                    <span className="pill target-node">{t("chain.poolModeExplicit")}</span>
                  ) : (
                    <span className="pill target-smart">{t("chain.poolModeKeyword")}</span>
                  )}
                  <span className="chain-row-meta">
                    {t("chain.poolMembers", { n: poolMemberCount(pool, nodes) })}
                  </span>
                  {used > 0 && (
                    <span className="chain-row-meta chain-card-usage">{t("chain.usedByChains", { n: used })}</span>
                  )}
                  <RowActionMenu
                    id={`pool-${pool.id}`}
                    openId={menu}
                    setOpenId={setMenu}
                    up={menuOpensUp(index, pools.length)}
                    items={[
                      { key: "edit", label: t("common.edit"), action: () => setPoolTarget({ item: pool }) },
                      {
                        key: "delete",
                        label: t("common.delete"),
                        danger: true,
                        action: () => setDeleting({ kind: "pool", id: pool.id, name: pool.name }),
                      },
                    ]}
                  />
                </div>
              );
            })}
          </div>
        )}
      </section>

      <section className="chain-section">
        <div className="chain-section-head">
          <h2>{t("chain.chainsHeading")}</h2>
          <GlassButton onClick={() => setChainTarget({ item: null })}>{t("common.create")}</GlassButton>
        </div>
        {loading && chains.length === 0 ? (
          <div className="muted">{t("common.loading")}</div>
        ) : chains.length === 0 ? (
          <div className="muted">{t("chain.noChainsYet")}</div>
        ) : (
          <div className="chain-list">
            {chains.map((chain, index) => {
              const usedBy = usage[chain.id] ?? [];
              return (
                <div
                  key={chain.id}
                  className={`card chain-card${menu === `chain-${chain.id}` ? " menu-open" : ""}`}
                  data-chain-id={chain.id}
                >
                  <div className="chain-card-head">
                    <span className="chain-card-name" title={chain.name}>
                      {chain.name}
                    </span>
                    <span className="chain-card-badges">
                      <span className="chain-row-meta">{t("chain.hopsCount", { n: chain.hops.length })}</span>
                      {usedBy.length > 0 ? (
                        <span className="chain-card-usage" title={usedBy.join(" · ")}>
                          {t("chain.usedByRuleSets", { n: usedBy.length })}
                        </span>
                      ) : (
                        <span className="chain-card-usage none">{t("chain.notUsedByRules")}</span>
                      )}
                      <RowActionMenu
                        id={`chain-${chain.id}`}
                        openId={menu}
                        setOpenId={setMenu}
                        up={menuOpensUp(index, chains.length)}
                        items={[
                          { key: "diag", label: t("chain.diag"), action: () => setDiagnosing(chain) },
                          { key: "edit", label: t("common.edit"), action: () => setChainTarget({ item: chain }) },
                          {
                            key: "delete",
                            label: t("common.delete"),
                            danger: true,
                            action: () => setDeleting({ kind: "chain", id: chain.id, name: chain.name }),
                          },
                        ]}
                      />
                    </span>
                  </div>
                  <ChainStepper chain={chain} nodeMap={nodeMap} poolMap={poolMap} />
                </div>
              );
            })}
          </div>
        )}
      </section>

      {poolTarget && (
        <PoolEditorDialog
          pool={poolTarget.item}
          nodes={nodes}
          onClose={() => setPoolTarget(null)}
          onSaved={saved(() => setPoolTarget(null))}
        />
      )}
      {chainTarget && (
        <Suspense fallback={null}>
          <ChainEditorDialog
            chain={chainTarget.item}
            nodes={nodes}
            pools={pools}
            onClose={() => setChainTarget(null)}
            onSaved={saved(() => setChainTarget(null))}
          />
        </Suspense>
      )}
      {diagnosing && <ChainDiagnosisDialog chain={diagnosing} onClose={() => setDiagnosing(null)} />}
      {deleting && <DeleteConfirm target={deleting} onCancel={() => setDeleting(null)} onConfirm={confirmDelete} />}
      {error !== null && <ErrorDialog message={error} onClose={() => setError(null)} />}
    </div>
  );
}

function ChainStepper({
  chain,
  nodeMap,
  poolMap,
}: {
  chain: ProxyChain;
  nodeMap: ReadonlyMap<string, NodeView>;
  poolMap: ReadonlyMap<string, NodePool>;
}) {
  const { t } = useI18n();
  const last = chain.hops.length - 1;
  return (
    <div className="chain-stepper">
      {chain.hops.map((hop, index) => {
        const { label, pool, stale } = hopLabel(hop, nodeMap, poolMap);
        const place = index === 0 ? "entry" : index === last ? "exit" : "mid";
        return (
          <div key={index} className={`chain-station${stale ? " stale" : ""}`} title={label}>
            <div className="chain-station-marker">
              <span className={`chain-rail${index === 0 ? " ghost" : ""}`} />
              <span className={`chain-station-dot ${place}`} />
              {index === last ? (
                <span className="chain-rail ghost" />
              ) : (
                <span className="chain-rail">
                  <span className="chain-rail-arrow" />
                </span>
              )}
            </div>
            <span className="chain-station-name">
              {pool && <PoolGlyph className="chain-flow-glyph" />}
              {label}
            </span>
            <span className="chain-flow-type">{pool ? t("chain.pool") : t("rules.pickNode")}</span>
          </div>
        );
      })}
    </div>
  );
}

function DeleteConfirm({
  target,
  onCancel,
  onConfirm,
}: {
  target: NonNullable<Deleting>;
  onCancel: () => void;
  onConfirm: () => void;
}) {
  const { t } = useI18n();
  const id = useId();
  const text =
    target.kind === "pool"
      ? t("chain.confirmDeletePool", { name: target.name })
      : t("chain.confirmDeleteChain", { name: target.name });
  return (
    <Dialog className="chain-confirm-modal" title={t("common.confirm")} describedBy={`${id}-message`} onClose={onCancel}>
      <div className="modal-body">
        <p id={`${id}-message`}>{text}</p>
      </div>
      <div className="modal-footer">
        <GlassButton onClick={onCancel}>{t("common.cancel")}</GlassButton>
        <GlassButton variant="danger" onClick={onConfirm}>
          {t("common.delete")}
        </GlassButton>
      </div>
    </Dialog>
  );
}
