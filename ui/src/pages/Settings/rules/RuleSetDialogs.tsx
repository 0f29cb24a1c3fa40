import { Fragment, useId, useRef, useState, type FormEvent, type ReactNode, type RefObject } from "react";
import { batchSetRuleTargets, createRuleSet, updateRuleSet } from "../../../api/rules";
import type { ChainHop, NodePool, NodeView, ProxyChain, RuleSetDnsStrategy, RuleSetSummary, RuleTarget } from "../../../api/types";
import { Dialog } from "../../../components/Dialog";
import { Field } from "../../../components/Field";
import { GlassButton } from "../../../components/GlassButton";
import { SegmentedControl } from "../../../components/SegmentedControl";
import { SolidSelect } from "../../../components/SolidSelect";
import { useI18n } from "../../../i18n/LocaleProvider";
import { formatUnixTime, nodeIdsOf, remoteOf, routeLabelKey } from "./ruleModel";
import { countKeywordMatches, keywordConflicts, splitTokens } from "./rulePayload";
import { NamedInput } from "../../../components/NamedInput";

type Route = "proxy" | "direct" | "block" | "node" | "filter" | "chain";
type EditRoute = "mixed" | "proxy" | "direct" | "block" | "node" | "smart" | "chain";
const INTERVALS = ["disabled", "1h", "12h", "24h"] as const;
type Interval = (typeof INTERVALS)[number];

function dnsForRoute(route: string): RuleSetDnsStrategy | null {
  if (route === "direct") return "local";
  if (route === "block") return null;
  return "remote";
}

function NodePicker(props: { nodes: ReadonlyArray<NodeView>; picked: string[]; onChange: (ids: string[]) => void }) {
  const { t } = useI18n();
  const [search, setSearch] = useState("");
  const q = search.toLowerCase();
  const picked = props.nodes.filter((n) => props.picked.includes(n.id));
  const rest = props.nodes.filter(
    (n) => !props.picked.includes(n.id) && `${n.name}\n${n.server}\n${n.protocol}`.toLowerCase().includes(q),
  );
  const options = [...picked, ...rest];
  const id = useId();
  return (
    <div className="field rule-node-pick">
      <div className="batch-route-label-row">
        <span id={`${id}-caption`}>{t("rules.pickNode")}</span>
        <span className="muted">{t("rules.pickedCount", { n: props.picked.length })}</span>
      </div>
      {props.nodes.length === 0 ? (
        <div className="muted">{t("rules.noNodes")}</div>
      ) : (
        <>
          <NamedInput placeholder={t("rules.pickNodePh")} value={search} onChange={(e) => setSearch(e.target.value)} />
          <div className="solid-select solid-select-list node-multi-list" role="listbox" aria-multiselectable="true" aria-labelledby={`${id}-caption`}>
            {options.length === 0 && <div className="muted">{t("rules.nodePickEmpty")}</div>}
            {options.map((n) => {
              const on = props.picked.includes(n.id);
              return (
                <button
                  key={n.id}
                  type="button"
                  role="option"
                  aria-selected={on}
                  title={`${n.name}\n${n.protocol} · ${n.server}:${n.port}`}
                  className={on ? "solid-select-option node-multi-option active" : "solid-select-option node-multi-option"}
                  onClick={() => props.onChange(on ? props.picked.filter((id) => id !== n.id) : [...props.picked, n.id])}
                >
                  <span className="node-multi-check">{on ? "✓" : ""}</span>
                  <span className="node-multi-name">{n.name}</span>
                </button>
              );
            })}
          </div>
        </>
      )}
    </div>
  );
}

function KeywordFields(props: {
  nodes: ReadonlyArray<NodeView>;
  include: string;
  exclude: string;
  setInclude: (v: string) => void;
  setExclude: (v: string) => void;
}) {
  const { t } = useI18n();
  const inc = splitTokens(props.include);
  const exc = splitTokens(props.exclude);
  const conflicts = keywordConflicts(inc, exc);
  const matching = countKeywordMatches(props.nodes, inc, exc);
  return (
    <div className="rule-smart-filters">
      <div className="edit-set-smart-row">
        <Field label={t("rules.smartInclude")}>
          {(id) => <input id={id} placeholder={t("rules.smartIncludePh")} value={props.include} onChange={(e) => props.setInclude(e.target.value)} />}
        </Field>
        <Field label={t("rules.smartExclude")}>
          {(id) => <input id={id} placeholder={t("rules.smartExcludePh")} value={props.exclude} onChange={(e) => props.setExclude(e.target.value)} />}
        </Field>
      </div>
      {conflicts.length ? (
        <div className="banner error">{t("rules.smartKeywordConflict", { k: conflicts.join("、") })}</div>
      ) : (
        <div style={matching === 0 ? { color: "var(--danger, #e55)" } : undefined}>{t("rules.smartMatchCount", { n: matching })}</div>
      )}
    </div>
  );
}

function ChainPicker(props: { chains: ReadonlyArray<ProxyChain>; value: string; onChange: (v: string) => void }) {
  const { t } = useI18n();
  const id = useId();
  return (
    <div className="field rule-chain-pick">
      {props.chains.length === 0 ? (
        <>
          <span>{t("rules.pickChain")}</span>
          <div className="muted">{t("rules.noChains")}</div>
        </>
      ) : (
        <>
          <label htmlFor={id}>{t("rules.pickChain")}</label>
          <SolidSelect
            id={id}
            aria-label={t("rules.pickChain")}
            value={props.value}
            onChange={props.onChange}
            options={[{ value: "", label: t("rules.needChain") }, ...props.chains.map((c) => ({ value: c.id, label: c.name }))]}
          />
        </>
      )}
    </div>
  );
}

/** A hop's name: its node's or pool's name, else "#" and the start of the id it names. */
export function hopName(hop: ChainHop, nodes: ReadonlyArray<NodeView>, pools: ReadonlyArray<NodePool>): string {
  if (hop.kind === "node") return nodes.find((n) => n.id === hop.node_id)?.name ?? `#${hop.node_id.slice(0, 6)}`;
  return pools.find((p) => p.id === hop.pool_id)?.name ?? `#${hop.pool_id.slice(0, 6)}`;
}

/** The edit dialog's chain choice: a searchable list and the chosen chain's hops. */
function ChainSearchPicker(props: {
  chains: ReadonlyArray<ProxyChain>;
  nodes: ReadonlyArray<NodeView>;
  pools: ReadonlyArray<NodePool>;
  value: string;
  onChange: (v: string) => void;
}) {
  const { t } = useI18n();
  const [search, setSearch] = useState("");
  if (props.chains.length === 0) {
    return (
      <div className="field rule-chain-pick">
        <span>{t("rules.pickChain")}</span>
        <div className="muted">{t("rules.noChains")}</div>
      </div>
    );
  }
  const q = search.toLowerCase();
  const shown = props.chains.filter((c) => c.name.toLowerCase().includes(q));
  const hops = props.chains.find((c) => c.id === props.value)?.hops ?? [];
  return (
    <div className="field rule-chain-pick">
      <span>{t("rules.pickChain")}</span>
      <NamedInput className="chain-search" placeholder={t("rules.pickChainPh")} value={search} onChange={(e) => setSearch(e.target.value)} />
      <SolidSelect
        list
        listSize={6}
        aria-label={t("rules.pickChain")}
        value={props.value}
        onChange={props.onChange}
        options={[{ value: "", label: t("rules.needChain") }, ...shown.map((c) => ({ value: c.id, label: c.name }))]}
      />
      <div className="edit-set-chain-hops">
        <span className="muted">{t("rules.chainHopsLabel")}</span>
        {hops.length === 0 ? (
          <span className="muted">{t("rules.chainHopsEmpty")}</span>
        ) : (
          <div className="edit-set-chain-hops-flow">
            {hops.map((hop, at) => (
              <Fragment key={at}>
                {at > 0 && <span className="edit-set-chain-hop-arrow">→</span>}
                <span className="edit-set-chain-hop-chip">{hopName(hop, props.nodes, props.pools)}</span>
              </Fragment>
            ))}
          </div>
        )}
      </div>
    </div>
  );
}

function DnsChoice(props: { value: RuleSetDnsStrategy; onChange: (v: RuleSetDnsStrategy) => void }) {
  const { t } = useI18n();
  return (
    <SegmentedControl
      value={props.value}
      onChange={props.onChange}
      options={[
        { value: "local", label: t("dns.finalLocal") },
        { value: "domestic", label: t("dns.finalDomestic") },
        { value: "remote", label: t("dns.finalRemote") },
      ]}
    />
  );
}

function IntervalChoice(props: { value: Interval; onChange: (v: Interval) => void }) {
  const { t } = useI18n();
  return (
    <SegmentedControl
      value={props.value}
      onChange={props.onChange}
      options={[
        { value: "disabled", label: t("rules.autoUpdateDisabled") },
        { value: "1h", label: t("rules.autoUpdate1h") },
        { value: "12h", label: t("rules.autoUpdate12h") },
        { value: "24h", label: t("rules.autoUpdate24h") },
      ]}
    />
  );
}

const SET_NAME_MAX = 64;
const ADDRESS_PLACEHOLDER = "https://example.com/rules/streaming.json";

/** The form both set dialogs are: header with the close button, fields, cancel and submit. */
function SetDialogFrame(props: {
  className: string;
  title: string;
  /** Disables cancel and submit (and the close button when `closeLocked`). */
  busy: boolean;
  closeLocked?: boolean;
  submitLabel: string;
  submitClass: string;
  submitDisabled: boolean;
  /** The set's name field, which has focus as the dialog opens. */
  nameField: RefObject<HTMLInputElement | null>;
  onClose: () => void;
  onSubmit: (event: FormEvent) => void;
  children: ReactNode;
}) {
  const { t } = useI18n();
  return (
    <Dialog
      className={`rules-form-modal ${props.className}`}
      title={props.title}
      onClose={() => !props.busy && props.onClose()}
      closeDisabled={props.closeLocked && props.busy}
      initialFocus={props.nameField}
    >
      <form className="modal-form" onSubmit={props.onSubmit}>
        <div className="modal-body">{props.children}</div>
        <div className="modal-footer">
          <GlassButton disabled={props.busy} onClick={props.onClose}>
            {t("common.cancel")}
          </GlassButton>
          <GlassButton type="submit" variant="primary" className={props.submitClass} disabled={props.submitDisabled}>
            {props.submitLabel}
          </GlassButton>
        </div>
      </form>
    </Dialog>
  );
}

const fieldClass = (className?: string) => (className ? `field ${className}` : "field");

/** One captioned group of a set dialog around its controls (a text input takes a Field). */
function SetField(props: { label: string; className?: string; children: ReactNode }) {
  return (
    <div className={fieldClass(props.className)}>
      <span>{props.label}</span>
      {props.children}
    </div>
  );
}

function SetNameField(props: {
  value: string;
  onChange: (v: string) => void;
  inputRef: RefObject<HTMLInputElement | null>;
  placeholder?: string;
  className?: string;
}) {
  const { t } = useI18n();
  return (
    <Field label={t("rules.setName")} className={fieldClass(props.className)}>
      {(id) => (
        <input
          id={id}
          ref={props.inputRef}
          className="set-name"
          maxLength={SET_NAME_MAX}
          placeholder={props.placeholder}
          value={props.value}
          onChange={(e) => props.onChange(e.target.value)}
        />
      )}
    </Field>
  );
}

function AddressField(props: { value: string; onChange: (v: string) => void; locked?: boolean; className?: string }) {
  const { t } = useI18n();
  return (
    <Field label={t("rules.addModeRemote")} className={fieldClass(props.className)}>
      {(id) => (
        <>
          <input
            id={id}
            className="set-url"
            placeholder={ADDRESS_PLACEHOLDER}
            value={props.value}
            disabled={props.locked}
            aria-describedby={props.locked ? `${id}-locked` : undefined}
            onChange={(e) => props.onChange(e.target.value)}
          />
          {props.locked && (
            <span id={`${id}-locked`} className="muted">
              {t("rules.systemUrlLocked")}
            </span>
          )}
        </>
      )}
    </Field>
  );
}

function DnsField(props: { value: RuleSetDnsStrategy; onChange: (v: RuleSetDnsStrategy) => void; className?: string }) {
  const { t } = useI18n();
  return (
    <SetField label={t("rules.setMenuDnsTitle")} className={props.className}>
      <DnsChoice value={props.value} onChange={props.onChange} />
    </SetField>
  );
}

function IntervalField(props: { value: Interval; onChange: (v: Interval) => void; className?: string }) {
  const { t } = useI18n();
  return (
    <SetField label={t("rules.autoUpdate")} className={props.className}>
      <IntervalChoice value={props.value} onChange={props.onChange} />
    </SetField>
  );
}

interface CommonProps {
  nodes: ReadonlyArray<NodeView>;
  chains: ReadonlyArray<ProxyChain>;
  onClose: () => void;
  onError: (failure: unknown) => void;
}

export function NewRuleSetDialog({ nodes, chains, onClose, onError, onCreated }: CommonProps & {
  onCreated: (id: string, remote: boolean) => Promise<void>;
}) {
  const { t } = useI18n();
  const [name, setName] = useState(() => t("rules.setNamePh"));
  const nameField = useRef<HTMLInputElement | null>(null);
  const [mode, setMode] = useState<"local" | "remote">("local");
  const [address, setAddress] = useState("");
  const [route, setRoute] = useState<Route>("proxy");
  const [picked, setPicked] = useState<string[]>([]);
  const [include, setInclude] = useState("");
  const [exclude, setExclude] = useState("");
  const [chainId, setChainId] = useState("");
  const [interval, setInterval] = useState<Interval>("disabled");
  const [dns, setDns] = useState<RuleSetDnsStrategy>("remote");
  const [dnsByHand, setDnsByHand] = useState(false);
  const [creating, setCreating] = useState(false);
  const conflicts = keywordConflicts(splitTokens(include), splitTokens(exclude));

  const chooseRoute = (next: Route) => {
    setRoute(next);
    const auto = dnsForRoute(next);
    if (!dnsByHand && auto) setDns(auto);
  };

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    const trimmed = name.trim();
    if (!trimmed) return onError(t("rules.needName"));
    if (route === "node" && picked.length === 0) return onError(t("rules.needNode"));
    if (route === "chain" && !chainId) return onError(t("rules.needChain"));
    if (route === "filter" && conflicts.length) return onError(t("rules.smartKeywordConflict", { k: conflicts.join("、") }));
    setCreating(true);
    try {
      const url = address.trim();
      if (mode === "remote" && !/^https?:\/\//i.test(url)) {
        onError(t("rules.remoteUrlInvalid"));
        return;
      }
      const created = await createRuleSet({
        name: trimmed,
        remoteUrl: mode === "remote" ? url : null,
        target: (route === "filter" ? "smart" : route) as RuleTarget,
        updateInterval: mode === "remote" ? interval : null,
        nodeId: route === "node" ? (picked[0] ?? null) : null,
        nodeIds: route === "node" ? picked : null,
        smartInclude: route === "filter" ? splitTokens(include) : null,
        smartExclude: route === "filter" ? splitTokens(exclude) : null,
        chainId: route === "chain" ? chainId : null,
        dnsStrategy: route === "block" ? null : dns,
      });
      await onCreated(created.id, mode === "remote");
    } catch (failure) {
      onError(failure);
    } finally {
      setCreating(false);
    }
  };

  const disabled =
    creating ||
    !name.trim() ||
    (mode === "remote" && !address.trim()) ||
    (route === "node" && (nodes.length === 0 || picked.length === 0)) ||
    conflicts.length > 0;

  return (
    <SetDialogFrame
      className="new-set-modal"
      title={t("rules.newSetTitle")}
      busy={creating}
      submitLabel={t(creating ? "rules.creating" : "rules.create")}
      submitClass="set-create"
      submitDisabled={disabled}
      nameField={nameField}
      onClose={onClose}
      onSubmit={submit}
    >
      <SetField label={t("rules.addModeLabel")}>
        <SegmentedControl
          value={mode}
          onChange={setMode}
          options={[
            { value: "local", label: t("rules.addModeLocal") },
            { value: "remote", label: t("rules.addModeRemote") },
          ]}
        />
      </SetField>
      <SetNameField value={name} onChange={setName} inputRef={nameField} placeholder={t("rules.setNamePhExample")} />
      {mode === "remote" && <AddressField value={address} onChange={setAddress} />}
      <SetField label={t("rules.routeLabel")}>
        <SegmentedControl
          ariaLabel={t("rules.routeStrategyAria")}
          value={route}
          onChange={chooseRoute}
          options={(["proxy", "direct", "block", "node", "filter", "chain"] as const).map((r) => ({
            value: r,
            label: t(routeLabelKey(r)),
          }))}
        />
      </SetField>
      {route === "node" && (
        <>
          <NodePicker nodes={nodes} picked={picked} onChange={setPicked} />
          <div className="muted">{t("rules.createSetNodeHint")}</div>
        </>
      )}
      {route === "chain" && <ChainPicker chains={chains} value={chainId} onChange={setChainId} />}
      {route === "filter" && (
        <>
          <div className="muted">{t("rules.createSetFilterHint")}</div>
          <KeywordFields nodes={nodes} include={include} exclude={exclude} setInclude={setInclude} setExclude={setExclude} />
        </>
      )}
      {route !== "block" && (
        <DnsField
          value={dns}
          onChange={(v) => {
            setDns(v);
            setDnsByHand(true);
          }}
        />
      )}
      {mode === "remote" && <IntervalField value={interval} onChange={setInterval} />}
      <div className="muted">{t(mode === "remote" ? "rules.newSetRemoteHint" : "rules.newSetLocalHint")}</div>
    </SetDialogFrame>
  );
}

function routeOfSet(strategy: string): EditRoute {
  if (strategy === "smart") return "mixed";
  if (strategy === "filter") return "smart";
  return strategy as EditRoute;
}

const sameIds = (a: string[], b: string[]) => [...new Set(a)].sort().join("\n") === [...new Set(b)].sort().join("\n");
const sameKeywords = (a: string[], b: string[]) =>
  sameIds(
    a.map((k) => k.toLowerCase()),
    b.map((k) => k.toLowerCase()),
  );

export function EditRuleSetDialog({ set, nodes, chains, pools, onClose, onError, onSaved }: CommonProps & {
  set: RuleSetSummary;
  pools: ReadonlyArray<NodePool>;
  onSaved: (batched: boolean, addressChanged: boolean) => Promise<void>;
}) {
  const { t } = useI18n();
  const remote = remoteOf(set);
  const storedInterval: Interval = INTERVALS.includes(remote?.update_interval as Interval)
    ? (remote?.update_interval as Interval)
    : "disabled";
  const setNodes = nodeIdsOf(set).length >= 2 ? nodeIdsOf(set) : set.node_id ? [String(set.node_id)] : [];
  const setInclude = (set.smart_include as string[] | undefined) ?? [];
  const setExclude = (set.smart_exclude as string[] | undefined) ?? [];
  const [name, setName] = useState(set.name);
  const nameField = useRef<HTMLInputElement | null>(null);
  const [address, setAddress] = useState(remote?.url ?? "");
  const [interval, setInterval] = useState<Interval>(storedInterval);
  const [dns, setDns] = useState<RuleSetDnsStrategy>(set.dns_strategy ?? "remote");
  const [route, setRoute] = useState<EditRoute>(routeOfSet(set.strategy));
  const [picked, setPicked] = useState<string[]>(setNodes);
  const [include, setIncludeText] = useState(setInclude.join(" "));
  const [exclude, setExcludeText] = useState(setExclude.join(" "));
  const [chainId, setChainId] = useState(String(set.chain_id ?? ""));
  const [saving, setSaving] = useState(false);
  const conflicts = route === "smart" ? keywordConflicts(splitTokens(include), splitTokens(exclude)) : [];

  const routeMatches = (() => {
    if (route === "mixed") return true;
    if (route !== routeOfSet(set.strategy)) return false;
    if (route === "node") return sameIds(picked, setNodes);
    if (route === "smart") return sameKeywords(splitTokens(include), setInclude) && sameKeywords(splitTokens(exclude), setExclude);
    if (route === "chain") return chainId === String(set.chain_id ?? "");
    return true;
  })();
  const addressChanged = remote !== null && address.trim() !== remote.url;
  const changed =
    name.trim() !== set.name ||
    addressChanged ||
    (remote !== null && interval !== storedInterval) ||
    dns !== (set.dns_strategy ?? "remote") ||
    !routeMatches;

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (saving || !name.trim()) return;
    if (route === "node" && picked.length === 0) return onError(t("rules.needNode"));
    if (route === "smart" && conflicts.length) return onError(t("rules.smartKeywordConflict", { k: conflicts.join("、") }));
    if (route === "chain" && !chainId) return onError(t("rules.needChain"));
    const dnsChanged = dns !== (set.dns_strategy ?? "remote");
    setSaving(true);
    try {
      await updateRuleSet({
        id: set.id,
        name: name.trim(),
        remoteUrl: remote ? address.trim() : null,
        updateInterval: remote ? interval : null,
        dnsStrategy: dnsChanged ? dns : null,
      });
      const batched = route !== "mixed" && !routeMatches;
      if (batched) {
        await batchSetRuleTargets(set.id, route as RuleTarget, {
          nodeId: route === "node" ? picked[0] : null,
          nodeIds: route === "node" ? picked : null,
          smartInclude: route === "smart" ? splitTokens(include) : null,
          smartExclude: route === "smart" ? splitTokens(exclude) : null,
          chainId: route === "chain" ? chainId : null,
        });
      }
      await onSaved(batched, addressChanged);
    } catch (failure) {
      onError(failure);
    } finally {
      setSaving(false);
    }
  };

  const disabled =
    saving ||
    !changed ||
    !name.trim() ||
    (remote !== null && !address.trim()) ||
    (route === "node" && picked.length === 0) ||
    (route === "chain" && !chainId) ||
    conflicts.length > 0;
  const routeName = route === "smart" ? t("rules.strategyFilter") : t(routeLabelKey(route === "mixed" ? "smart" : route));

  return (
    <SetDialogFrame
      className="edit-set-modal"
      title={t("rules.editSetTitle")}
      busy={saving}
      closeLocked
      submitLabel={t(saving ? "common.saving" : "common.save")}
      submitClass="set-save"
      submitDisabled={disabled}
      nameField={nameField}
      onClose={onClose}
      onSubmit={submit}
    >
      <div className="edit-set-field-row">
        <SetNameField value={name} onChange={setName} inputRef={nameField} className="edit-set-field-main" />
        {set.strategy !== "block" && <DnsField value={dns} onChange={setDns} className="edit-set-field-side" />}
      </div>
      {remote && (
        <div className="edit-set-field-row">
          <AddressField
            value={address}
            onChange={setAddress}
            locked={Boolean(set.resettable)}
            className="edit-set-field-main"
          />
          <IntervalField value={interval} onChange={setInterval} className="edit-set-field-side" />
        </div>
      )}
      <div className="edit-set-route-block">
        <span>{t("rules.batchRouteLabel")}</span>
        <SegmentedControl
          value={route}
          onChange={setRoute}
          options={[
            { value: "mixed", label: t("rules.strategySmart") },
            { value: "proxy", label: t("rules.targetProxy") },
            { value: "direct", label: t("rules.targetDirect") },
            { value: "block", label: t("rules.targetBlock") },
            { value: "node", label: t("rules.strategyNode") },
            { value: "smart", label: t("rules.strategyFilter") },
            { value: "chain", label: t("rules.targetChainShort") },
          ]}
        />
      </div>
      {routeMatches ? (
        <div className="edit-set-status-line muted">
          {[
            t("rules.currentRouteHint", { current: t(routeLabelKey(set.strategy)) }),
            t("rules.rulesCount", { n: set.rule_count }),
            set.builtin ? t("rules.builtin") : t(remote ? "rules.originRemote" : "rules.originLocal"),
            ...(remote ? [`${t("rules.lastUpdated")} ${formatUnixTime(remote.last_update ?? 0)}`] : []),
          ].join(" · ")}
        </div>
      ) : (
        <div className="edit-set-status-line edit-set-status-warn">
          {remote ? t("rules.batchRemoteHint", { name: set.name }) : t("rules.batchHint", { name: set.name, n: set.rule_count })}{" "}
          {routeName}
        </div>
      )}
      <div className="route-target-params">
        {route === "mixed" && <div className="route-target-params-empty muted">{t("rules.mixedSetHint")}</div>}
        {route === "proxy" && <div className="route-target-params-empty muted">{t("rules.targetProxyDesc")}</div>}
        {route === "direct" && <div className="route-target-params-empty muted">{t("rules.targetDirectDesc")}</div>}
        {route === "block" && <div className="route-target-params-empty muted">{t("rules.targetBlockDesc")}</div>}
        {route === "node" && <NodePicker nodes={nodes} picked={picked} onChange={setPicked} />}
        {route === "smart" && (
          <KeywordFields nodes={nodes} include={include} exclude={exclude} setInclude={setIncludeText} setExclude={setExcludeText} />
        )}
        {route === "chain" && (
          <ChainSearchPicker chains={chains} nodes={nodes} pools={pools} value={chainId} onChange={setChainId} />
        )}
      </div>
    </SetDialogFrame>
  );
}
