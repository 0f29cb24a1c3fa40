import { useId, useMemo, useRef, useState, type FormEvent } from "react";
import { errorText } from "../../../api/client";
import { createPool, updatePool } from "../../../api/nodes";
import type { NodePool, NodeView } from "../../../api/types";
import { Dialog } from "../../../components/Dialog";
import { ErrorDialog } from "../../../components/ErrorDialog";
import { Field } from "../../../components/Field";
import { GlassButton } from "../../../components/GlassButton";
import { SegmentedControl } from "../../../components/SegmentedControl";
import { useI18n } from "../../../i18n/LocaleProvider";
import { MAX_NAME, matchesPoolKeywords, poolFromForm, splitTokens } from "./chainModel";
import { NamedInput } from "../../../components/NamedInput";

const SHOWN_MATCHES = 6;

/** Creates or edits a node pool: a hand-picked list of nodes or keyword filters. */
export function PoolEditorDialog({
  pool,
  nodes,
  onClose,
  onSaved,
}: {
  pool: NodePool | null;
  nodes: ReadonlyArray<NodeView>;
  onClose: () => void;
  onSaved: () => void;
}) {
  const { t } = useI18n();
  const [name, setName] = useState(pool?.name ?? "");
  const [mode, setMode] = useState<"explicit" | "keyword">(pool?.mode.mode ?? "explicit");
  const [chosen, setChosen] = useState<string[]>(pool?.mode.mode === "explicit" ? pool.mode.node_ids : []);
  const [include, setInclude] = useState(pool?.mode.mode === "keyword" ? pool.mode.include.join(" ") : "");
  const [exclude, setExclude] = useState(pool?.mode.mode === "keyword" ? pool.mode.exclude.join(" ") : "");
  const [search, setSearch] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const nameField = useRef<HTMLInputElement | null>(null);
  const itemId = useId();

  const needle = search.trim().toLowerCase();
  const shownNodes = needle === "" ? nodes : nodes.filter((node) => node.name.toLowerCase().includes(needle));
  const includeList = splitTokens(include);
  const matches = useMemo(
    () => nodes.filter((node) => matchesPoolKeywords(node.name, splitTokens(include), splitTokens(exclude))),
    [nodes, include, exclude],
  );

  const toggle = (id: string) =>
    setChosen((current) => (current.includes(id) ? current.filter((other) => other !== id) : [...current, id]));

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (busy) return;
    const record = poolFromForm({ name, mode, nodeIds: chosen, include, exclude });
    if (typeof record === "string") {
      setError(t(record === "needPoolName" ? "chain.needPoolName" : "chain.needPoolNodes"));
      return;
    }
    setBusy(true);
    setError(null);
    try {
      if (pool) await updatePool(pool.id, record.name, record.mode);
      else await createPool(record.name, record.mode);
      onSaved();
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setBusy(false);
    }
  };

  const matchNames = matches.map((node) => node.name);
  return (
    <Dialog
      className="rules-form-modal chain-pool-modal"
      title={t(pool ? "chain.editPool" : "chain.newPool")}
      onClose={onClose}
      initialFocus={nameField}
    >
      <form className="modal-form" onSubmit={submit}>
        <div className="modal-body">
          <Field label={t("chain.poolName")}>
            {(id) => (
              <input
                id={id}
                ref={nameField}
                value={name}
                maxLength={MAX_NAME}
                placeholder={t("chain.poolNamePh")}
                onChange={(event) => setName(event.target.value)}
              />
            )}
          </Field>
          <div className="field">
            <span>{t("chain.poolMode")}</span>
            <SegmentedControl
              ariaLabel={t("chain.poolMode")}
              value={mode}
              onChange={setMode}
              options={[
                { value: "explicit", label: t("chain.poolModeExplicit") },
                { value: "keyword", label: t("chain.poolModeKeyword") },
              ]}
            />
          </div>
          {mode === "explicit" ? (
            <div className="field rule-node-pick">
              <span>{t("chain.poolPickNodes")}</span>
              {nodes.length === 0 ? (
                <div className="muted">{t("rules.noNodes")}</div>
              ) : (
                <>
                  <NamedInput
                    className="search"
                    value={search}
                    placeholder={t("rules.pickNodePh")}
                    onChange={(event) => setSearch(event.target.value)}
                  />
                  <div className="chain-pool-node-list">
                    {shownNodes.map((node) => (
                      <div key={node.id} role="none" className="chain-pool-node-item">
                        <input
                          id={`${itemId}-${node.id}`}
                          type="checkbox"
                          checked={chosen.includes(node.id)}
                          onChange={() => toggle(node.id)}
                        />
                        <label htmlFor={`${itemId}-${node.id}`}>{node.name}</label>
                      </div>
                    ))}
                  </div>
                  <div className="muted">{t("chain.poolSelectedCount", { n: chosen.length })}</div>
                </>
              )}
            </div>
          ) : (
            <div className="field rule-smart-filters">
              <Field label={t("rules.smartInclude")}>
                {(id) => (
                  <input
                    id={id}
                    value={include}
                    placeholder={t("rules.smartIncludePh")}
                    onChange={(event) => setInclude(event.target.value)}
                  />
                )}
              </Field>
              <Field label={t("rules.smartExclude")}>
                {(id) => (
                  <input
                    id={id}
                    value={exclude}
                    placeholder={t("rules.smartExcludePh")}
                    onChange={(event) => setExclude(event.target.value)}
                  />
                )}
              </Field>
              <div className="chain-pool-match">
                <span className="chain-pool-match-count">
                  {t("chain.matchedNodes", { n: matches.length })}
                  {includeList.length === 0 && ` · ${t("chain.poolKeywordAll")}`}
                </span>
                {matches.length > 0 && (
                  <span className="chain-pool-match-names" title={matchNames.join(" · ")}>
                    {matchNames.slice(0, SHOWN_MATCHES).join(" · ")}
                    {matchNames.length > SHOWN_MATCHES && " …"}
                  </span>
                )}
              </div>
            </div>
          )}
        </div>
        <div className="modal-footer">
          <GlassButton onClick={onClose}>{t("common.cancel")}</GlassButton>
          <GlassButton type="submit" variant="primary" disabled={busy}>
            {t("common.save")}
          </GlassButton>
        </div>
        {error !== null && <ErrorDialog message={error} onClose={() => setError(null)} />}
      </form>
    </Dialog>
  );
}
