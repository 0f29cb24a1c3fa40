import { useId, useRef, useState } from "react";
import { saveRule, setRuleSetStrategy } from "../../../api/rules";
import type { NodeView, ProxyChain, Rule, RuleSetSummary, RuleTarget } from "../../../api/types";
import { Dialog } from "../../../components/Dialog";
import { Field } from "../../../components/Field";
import { GlassButton } from "../../../components/GlassButton";
import { GlassSwitchControl } from "../../../components/GlassSwitchControl";
import { SolidSelect } from "../../../components/SolidSelect";
import { useI18n } from "../../../i18n/LocaleProvider";
import {
  RULE_TYPES,
  TARGET_LABELS,
  allowedRuleTargets,
  effectiveRuleTarget,
  forcedRuleTarget,
  ruleTypeLabelKey,
} from "./ruleModel";
import {
  countKeywordMatches,
  keywordConflicts,
  payloadIssues,
  payloadsToSave,
  splitTokens,
  urlToRuleHost,
} from "./rulePayload";
import { NamedInput } from "../../../components/NamedInput";

export interface RuleEditorTarget {
  rule: Rule | null;
}

interface Props {
  set: RuleSetSummary;
  target: RuleEditorTarget;
  nodes: ReadonlyArray<NodeView>;
  chains: ReadonlyArray<ProxyChain>;
  onClose: () => void;
  onSaved: () => Promise<void>;
  onError: (failure: unknown) => void;
  onConverted: () => Promise<void>;
}

const ISSUE_KEYS = {
  domain: "rules.payloadInvalidDomain",
  ip: "rules.payloadInvalidIp",
  process: "rules.payloadInvalidProcess",
} as const;

/** Adds one rule per pasted entry to the selected set, or edits one rule. */
export function RuleEditorDialog({ set, target, nodes, chains, onClose, onSaved, onError, onConverted }: Props) {
  const { t } = useI18n();
  const id = useId();
  const edited = target.rule;
  const forced = forcedRuleTarget(set.strategy);
  const [type, setType] = useState<string>(edited?.type ?? "domain_suffix");
  const [payload, setPayload] = useState(edited?.payload ?? "");
  const [chosen, setChosen] = useState<RuleTarget>(
    edited ? effectiveRuleTarget(edited.target, set.strategy) : (forced ?? "proxy"),
  );
  const [nodeId, setNodeId] = useState(edited?.node_id ?? (set.strategy === "node" ? String(set.node_id ?? "") : ""));
  const [nodeSearch, setNodeSearch] = useState("");
  const [include, setInclude] = useState((edited?.smart_include ?? []).join(" "));
  const [exclude, setExclude] = useState((edited?.smart_exclude ?? []).join(" "));
  const [chainId, setChainId] = useState(edited?.chain_id ?? (set.strategy === "chain" ? String(set.chain_id ?? "") : ""));
  const [enabled, setEnabled] = useState(edited?.enabled ?? true);
  const [busy, setBusy] = useState(false);
  const payloadField = useRef<HTMLTextAreaElement | null>(null);

  const tokens = splitTokens(payload);
  const issues = payloadIssues(tokens, type);
  const editConflict = edited !== null && tokens.length > 1;
  const suggestionAt = tokens.findIndex((token) => urlToRuleHost(token, type) !== null);
  const suggestion = suggestionAt >= 0 ? urlToRuleHost(tokens[suggestionAt], type) : null;
  const diverging = forced !== null && chosen !== forced;
  const mixed = set.strategy === "smart";
  const inc = splitTokens(include);
  const exc = splitTokens(exclude);
  const conflicts = chosen === "smart" ? keywordConflicts(inc, exc) : [];
  const matching = chosen === "smart" ? countKeywordMatches(nodes, inc, exc) : 0;
  const effective = effectiveRuleTarget(chosen, set.strategy);

  const blocked =
    busy ||
    diverging ||
    payload.trim() === "" ||
    issues.length > 0 ||
    editConflict ||
    (mixed && chosen === "node" && nodeId === "") ||
    (mixed && chosen === "smart" && (nodes.length === 0 || conflicts.length > 0));

  const save = async () => {
    if (blocked) return;
    if (effective === "node" && !nodeId) return onError(t("rules.needNode"));
    if (effective === "smart" && conflicts.length) return onError(t("rules.smartKeywordConflict", { k: conflicts.join("、") }));
    if (effective === "chain" && !chainId) return onError(t("rules.needChain"));
    setBusy(true);
    try {
      for (const value of payloadsToSave(tokens, type)) {
        await saveRule({
          set_id: set.id,
          id: edited?.id ?? null,
          rule_type: type,
          payload: value,
          target: effective,
          ord: edited?.ord ?? null,
          enabled,
          node_id: effective === "node" ? nodeId : null,
          smart_include: effective === "smart" ? inc : null,
          smart_exclude: effective === "smart" ? exc : null,
          chain_id: effective === "chain" ? chainId : null,
        });
      }
      await onSaved();
    } catch (failure) {
      onError(failure);
    } finally {
      setBusy(false);
    }
  };

  const convert = () => {
    if (busy) return;
    setBusy(true);
    setRuleSetStrategy(set.id, "smart")
      .then(onConverted)
      .catch(onError)
      .finally(() => setBusy(false));
  };

  const typeOptions = RULE_TYPES.map((v) => ({ value: v as string, label: t(ruleTypeLabelKey(v)!) }));
  if (!RULE_TYPES.includes(type as (typeof RULE_TYPES)[number])) typeOptions.push({ value: type, label: type });
  const search = nodeSearch.toLowerCase();
  const listedNodes = nodes.filter((n) => `${n.name}\n${n.server}\n${n.protocol}`.toLowerCase().includes(search));
  const unknownNode = nodeId !== "" && !nodes.some((n) => n.id === nodeId);
  const unknownChain = chainId !== "" && !chains.some((c) => c.id === chainId);
  const saveCount = !edited && tokens.length > 1;

  return (
    <Dialog
      className="rules-form-modal"
      title={t(edited ? "rules.editRule" : "rules.addRuleTitle")}
      onClose={() => !busy && onClose()}
      initialFocus={payloadField}
    >
      <div className="modal-body">
        <div className="field">
          <label htmlFor={`${id}-type`}>{t("rules.type")}</label>
          <SolidSelect id={`${id}-type`} value={type} options={typeOptions} onChange={setType} aria-label={t("rules.type")} />
        </div>
        <Field label={t("rules.matchContent")}>
          {(id) => (
            <textarea
              id={id}
              ref={payloadField}
              className="payload-textarea"
              rows={3}
              spellCheck={false}
              placeholder={t("rules.payloadPlaceholder")}
              value={payload}
              onChange={(e) => setPayload(e.target.value)}
            />
          )}
        </Field>
        {suggestion !== null && (
          <GlassButton
            variant="primary"
            className="payload-suggestion-btn"
            title={t("rules.clickToReplace")}
            onClick={() => setPayload(tokens.map((tok, i) => (i === suggestionAt ? suggestion : tok)).join("\n"))}
          >
            {t("rules.urlDetectedHint")} <span className="mono">{suggestion}</span>
          </GlassButton>
        )}
        {issues.length > 0 ? (
          <div className="payload-issues" role="alert">
            {issues.slice(0, 3).map((issue) => (
              <div key={issue.index} className="mono">
                {t(ISSUE_KEYS[issue.kind], { i: issue.index, v: issue.token })}
              </div>
            ))}
            {issues.length > 3 && <div>{t("rules.payloadMoreIssues", { n: issues.length - 3 })}</div>}
          </div>
        ) : editConflict ? (
          <div className="payload-issues" role="alert">
            {t("rules.payloadEditSingle")}
          </div>
        ) : (
          tokens.length > 1 && <div className="payload-count muted">{t("rules.payloadBatchCount", { n: tokens.length })}</div>
        )}
        <div className="field">
          <label htmlFor={`${id}-outbound`}>{t("rules.outbound")}</label>
          <SolidSelect
            id={`${id}-outbound`}
            value={effective}
            options={allowedRuleTargets(set.strategy).map((v) => ({ value: v, label: t(TARGET_LABELS[v]) }))}
            onChange={(v) => setChosen(v as RuleTarget)}
            aria-label={t("rules.outbound")}
          />
        </div>
        {diverging && (
          <div className="banner guide rule-diverge-banner">
            <span>{t("rules.plainDivergeBanner")}</span>
            <GlassButton disabled={busy} onClick={convert}>
              {t("rules.convertToSmartCta")}
            </GlassButton>
          </div>
        )}
        {mixed && chosen === "node" && (
          <div className="field rule-node-pick">
            <span>{t("rules.pickNode")}</span>
            {nodes.length === 0 ? (
              <div className="muted">{t("rules.noNodes")}</div>
            ) : (
              <>
                <NamedInput placeholder={t("rules.pickNodePh")} value={nodeSearch} onChange={(e) => setNodeSearch(e.target.value)} />
                <SolidSelect
                  list
                  aria-label={t("rules.pickNode")}
                  listSize={Math.min(8, Math.max(4, listedNodes.length || 4))}
                  value={nodeId}
                  onChange={setNodeId}
                  options={[
                    { value: "", label: t("rules.needNode") },
                    ...(unknownNode ? [{ value: nodeId, label: t("rules.nodeStaleLabel", { name: edited?.node_name || nodeId }) }] : []),
                    ...[...listedNodes].sort((a, b) => a.name.localeCompare(b.name)).map((n) => ({ value: n.id, label: n.name })),
                  ]}
                />
              </>
            )}
            {unknownNode && <div className="banner error">{t("rules.nodeStaleHint")}</div>}
          </div>
        )}
        {mixed && chosen === "smart" && (
          <div className="rule-smart-filters">
            <div className="muted">{t("rules.smartHint")}</div>
            <Field label={t("rules.smartInclude")}>
              {(id) => <input id={id} placeholder={t("rules.smartIncludePh")} value={include} onChange={(e) => setInclude(e.target.value)} />}
            </Field>
            <Field label={t("rules.smartExclude")}>
              {(id) => <input id={id} placeholder={t("rules.smartExcludePh")} value={exclude} onChange={(e) => setExclude(e.target.value)} />}
            </Field>
            {conflicts.length ? (
              <div className="banner error">{t("rules.smartKeywordConflict", { k: conflicts.join("、") })}</div>
            ) : (
              <div style={matching === 0 ? { color: "var(--danger, #e55)" } : undefined}>
                {t("rules.smartMatchCount", { n: matching })}
              </div>
            )}
          </div>
        )}
        {mixed && chosen === "chain" && (
          <div className="field rule-chain-pick">
            {chains.length === 0 ? (
              <>
                <span>{t("rules.pickChain")}</span>
                <div className="muted">{t("rules.noChains")}</div>
              </>
            ) : (
              <>
                <label htmlFor={`${id}-chain`}>{t("rules.pickChain")}</label>
                <SolidSelect
                  id={`${id}-chain`}
                  aria-label={t("rules.pickChain")}
                  value={chainId}
                  onChange={setChainId}
                  options={[
                    { value: "", label: t("rules.needChain") },
                    ...(unknownChain ? [{ value: chainId, label: t("rules.chainStaleLabel", { name: edited?.chain_name || chainId }) }] : []),
                    ...[...chains].sort((a, b) => a.name.localeCompare(b.name)).map((c) => ({ value: c.id, label: c.name })),
                  ]}
                />
              </>
            )}
            {unknownChain && <div className="banner error">{t("rules.chainStaleHint")}</div>}
          </div>
        )}
        {set.strategy === "filter" && chosen === "smart" && (
          <div className="muted">
            {t("rules.editorFilterInheritHint", {
              k:
                [
                  ...((set.smart_include as string[] | undefined) ?? []),
                  ...((set.smart_exclude as string[] | undefined) ?? []).map((k) => "-" + k),
                ].join(" ") || t("rules.filterAllNodes"),
            })}
          </div>
        )}
        <div className="settings-row">
          <span>{t("rules.enabled")}</span>
          <GlassSwitchControl checked={enabled} onChange={setEnabled} title={t("rules.enabled")} />
        </div>
      </div>
      <div className="modal-footer">
        <GlassButton onClick={onClose}>{t("common.cancel")}</GlassButton>
        <GlassButton variant="primary" className="rule-save" disabled={blocked} onClick={() => void save()}>
          {busy ? t("common.saving") : saveCount ? t("rules.payloadSaveCount", { n: tokens.length }) : t("common.save")}
        </GlassButton>
      </div>
    </Dialog>
  );
}
