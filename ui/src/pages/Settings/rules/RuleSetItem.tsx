import { useState, type KeyboardEvent, type PointerEvent, type ReactNode } from "react";
import type { ProxyChain, RuleSetDnsStrategy, RuleSetSummary, RuleTarget } from "../../../api/types";
import { GlassSwitchControl } from "../../../components/GlassSwitchControl";
import { Spinner } from "../../../components/Spinner";
import { menuTrigger } from "../../../hooks/useMenuKeyboard";
import { useI18n } from "../../../i18n/LocaleProvider";
import { nodeIdsOf, remoteOf, routeLabelKey } from "./ruleModel";

export interface RuleSetActions {
  dns: (set: RuleSetSummary, strategy: RuleSetDnsStrategy) => void;
  route: (set: RuleSetSummary, target: RuleTarget, chainId?: string) => void;
  edit: (set: RuleSetSummary) => void;
  reset: (set: RuleSetSummary) => void;
  update: (set: RuleSetSummary) => void;
  remove: (set: RuleSetSummary) => void;
}

interface Props {
  set: RuleSetSummary;
  position: number;
  selected: boolean;
  menuOpen: boolean;
  opensDown: boolean;
  downloading: boolean;
  applying: boolean;
  /** Takes no part under the current core. */
  inert: boolean;
  chains: ReadonlyArray<ProxyChain>;
  onPointerDown: (event: PointerEvent<HTMLDivElement>) => void;
  onSelect: () => void;
  onMove: (step: -1 | 1) => void;
  onToggle: (enabled: boolean) => void;
  onMenu: () => void;
  actions: RuleSetActions;
}

const Dot = ({ on }: { on: boolean }) => <span className={on ? "menu-dot on" : "menu-dot"} />;

/** A submenu of the set's menu: its item, and the menu it opens beside the one it is in. */
function Submenu({ id, open, onToggle, label, children }: {
  id: string;
  open: (id: string) => boolean;
  onToggle: (id: string) => void;
  label: ReactNode;
  children: ReactNode;
}) {
  return (
    <div className={`rule-submenu${open(id) ? " open" : ""}`}>
      <button
        type="button"
        role="menuitem"
        className="rule-submenu-label"
        aria-haspopup="menu"
        aria-expanded={open(id)}
        onClick={() => onToggle(id)}
      >
        {label}
      </button>
      <div className="rule-submenu-pop" role="menu">
        {children}
      </div>
    </div>
  );
}

/**
 * The set's menu while it is open. Its submenus show under the pointer, or
 * while open from the keyboard (a click or Right on their item): `sub` is the
 * open one as a path, "route/chain" inside "route".
 */
function RuleSetMenu(p: Props & { fetching: boolean }) {
  const { t } = useI18n();
  const { set } = p;
  const remote = remoteOf(set);
  const [sub, setSub] = useState<string | null>(null);
  const open = (id: string) => sub !== null && (sub === id || sub.startsWith(`${id}/`));
  const toggle = (id: string) => setSub(open(id) ? (id.includes("/") ? id.slice(0, id.lastIndexOf("/")) : null) : id);
  return (
    <div className={`rule-menu-pop ruleset-menu-pop ${p.opensDown ? "open-down" : "open-up"}`} role="menu">
      {set.strategy !== "block" && (
        <Submenu id="dns" open={open} onToggle={toggle} label={`${t("rules.setMenuDnsTitle")} ›`}>
          {(["local", "domestic", "remote"] as const).map((d) => (
            <button key={d} type="button" role="menuitemradio" aria-checked={set.dns_strategy === d} onClick={() => p.actions.dns(set, d)}>
              <Dot on={set.dns_strategy === d} />
              {t(d === "local" ? "dns.finalLocal" : d === "domestic" ? "dns.finalDomestic" : "dns.finalRemote")}
            </button>
          ))}
        </Submenu>
      )}
      <Submenu id="route" open={open} onToggle={toggle} label={`${t("rules.menuRouteLabel")} ›`}>
        {(["proxy", "direct", "block"] as const).map((r) => (
          <button key={r} type="button" role="menuitemradio" aria-checked={set.strategy === r} onClick={() => p.actions.route(set, r)}>
            <Dot on={set.strategy === r} />
            {t(routeLabelKey(r))}
          </button>
        ))}
        <Submenu
          id="route/chain"
          open={open}
          onToggle={toggle}
          label={
            <>
              <Dot on={set.strategy === "chain"} />
              {t("rules.targetChainShort")} ›
            </>
          }
        >
          {p.chains.length === 0 && <span className="muted rule-menu-note">{t("rules.noChains")}</span>}
          {p.chains.map((c) => (
            <button
              key={c.id}
              type="button"
              role="menuitemradio"
              aria-checked={set.strategy === "chain" && set.chain_id === c.id}
              onClick={() => p.actions.route(set, "chain", c.id)}
            >
              <Dot on={set.chain_id === c.id} />
              {c.name}
            </button>
          ))}
        </Submenu>
        <button type="button" role="menuitem" onClick={() => p.actions.edit(set)}>
          {t("rules.menuMore")}
        </button>
      </Submenu>
      <button type="button" role="menuitem" onClick={() => p.actions.edit(set)}>
        {t("rules.editSet")}
      </button>
      {set.resettable && (
        <button type="button" role="menuitem" onClick={() => p.actions.reset(set)}>
          {t("rules.resetFactory")}
        </button>
      )}
      {remote !== null && (
        <button type="button" role="menuitem" disabled={p.downloading} onClick={() => p.actions.update(set)}>
          {t("common.update")}
        </button>
      )}
      <button type="button" role="menuitem" className="danger" disabled={p.fetching} onClick={() => p.actions.remove(set)}>
        {t("common.delete")}
      </button>
    </div>
  );
}

/** One rule set in the priority list: drag handle, number, name, switch and menu. */
export function RuleSetItem(p: Props) {
  const { t } = useI18n();
  const { set } = p;
  const remote = remoteOf(set);
  const downloading = remote !== null && (p.downloading || remote.download_status === "downloading");
  const emptyOff = !set.enabled && set.rule_count === 0;
  const switchTitle = p.inert
    ? t("rules.remoteSrsInert")
    : emptyOff
      ? t("rules.enableEmptyHint")
      : set.enabled
        ? t("rules.disableSet")
        : t("rules.enableSet");
  const poolSize = nodeIdsOf(set).length;

  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    if (event.target !== event.currentTarget) return;
    if (event.key === "Enter" || event.key === " ") {
      event.preventDefault();
      p.onSelect();
    } else if (event.key === "ArrowUp" || event.key === "ArrowDown") {
      event.preventDefault();
      p.onMove(event.key === "ArrowUp" ? -1 : 1);
    }
  };

  return (
    <div
      className={["ruleset-item", p.selected ? "selected" : "", p.inert ? "xray-inert" : ""].filter(Boolean).join(" ")}
      title={p.inert ? t("rules.remoteSrsInert") : undefined}
      data-ruleset-id={set.id}
      role="listitem"
      tabIndex={0}
      onPointerDown={p.onPointerDown}
      onClick={p.onSelect}
      onKeyDown={onKeyDown}
    >
      <div className="ruleset-item-top">
        <span className="ruleset-drag" title={t("rules.dragPrio")}>
          ⋮⋮
        </span>
        <span className="ruleset-prio">{p.position}</span>
        <span className="ruleset-name">{set.name}</span>
        {downloading && <Spinner className="ruleset-download-spinner" title={t("rules.downloadingTooltip")} />}
        {p.applying && <Spinner className="ruleset-toggle-spinner" title={t("rules.applyingTooltip")} />}
        <span className="ruleset-switch" onClick={(e) => e.stopPropagation()}>
          <GlassSwitchControl
            size="sm"
            checked={set.enabled}
            disabled={emptyOff || p.inert}
            title={switchTitle}
            label={t(set.enabled ? "names.ruleSetDisable" : "names.ruleSetEnable", { name: set.name })}
            onChange={p.onToggle}
          />
        </span>
        <div className="rule-menu" data-ruleset-menu onClick={(e) => e.stopPropagation()}>
          <button
            type="button"
            className="rule-menu-trigger"
            aria-label={t("rules.setMenuAria", { name: set.name })}
            {...menuTrigger(p.menuOpen)}
            onClick={p.onMenu}
          >
            ⋮
          </button>
          {p.menuOpen && <RuleSetMenu {...p} fetching={downloading} />}
        </div>
      </div>
      <div className="ruleset-item-sub small muted">
        <span className={`ruleset-strategy-label strategy-${set.strategy}`}>{t(routeLabelKey(set.strategy))}</span>
        {poolSize >= 2 && <> · {t("rules.nodePoolCount", { n: poolSize })}</>}
        {set.builtin && <> · {t("rules.builtin")}</>}
        {" · "}
        {t("rules.rulesCount", { n: set.rule_count })}
      </div>
    </div>
  );
}
