import { useEffect, useId, useRef, useState, type FormEvent } from "react";
import { createRuleSet, listRuleSets, saveRule } from "../../api/rules";
import { errorText } from "../../api/client";
import type { RuleSetSummary } from "../../api/types";
import { Dialog } from "../../components/Dialog";
import { Field } from "../../components/Field";
import { SaveCancelFooter } from "../../components/SaveCancelFooter";
import { SolidSelect } from "../../components/SolidSelect";
import { useI18n } from "../../i18n/LocaleProvider";

export const LAST_RULE_SET_KEY = "traffic.lastRuleSetId";

type Route = "proxy" | "direct" | "block";

/** The set chosen at opening: the remembered one, else the first enabled, else the first. */
export function initialRuleSet(sets: RuleSetSummary[], remembered: string | null): string {
  if (remembered && sets.some((s) => s.id === remembered)) return remembered;
  return (sets.find((s) => s.enabled) ?? sets[0])?.id ?? "";
}

function remembered(): string | null {
  try {
    return localStorage.getItem(LAST_RULE_SET_KEY);
  } catch {
    return null;
  }
}

interface QuickRuleDialogProps {
  sourceHost: string;
  suffix: string;
  onClose: () => void;
  onError: (message: string | null) => void;
}

/** A DOMAIN-SUFFIX rule for a failed request's domain, into a chosen or a new rule set. */
export function QuickRuleDialog({ sourceHost, suffix, onClose, onError }: QuickRuleDialogProps) {
  const { t } = useI18n();
  const payloadInput = useRef<HTMLInputElement | null>(null);
  const [sets, setSets] = useState<RuleSetSummary[]>([]);
  const [setId, setSetId] = useState("");
  const [newSet, setNewSet] = useState(false);
  const [newName, setNewName] = useState("");
  const id = useId();
  const [payload, setPayload] = useState(suffix);
  const [route, setRoute] = useState<Route>("proxy");
  const [saving, setSaving] = useState(false);
  const close = () => {
    if (!saving) onClose();
  };

  useEffect(() => {
    listRuleSets().then(
      (list) => {
        setSets(list);
        setSetId(initialRuleSet(list, remembered()));
      },
      () => undefined,
    );
  }, []);

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    const value = payload.trim();
    const name = newName.trim();
    if (!value) return onError(t("fails.needPayload"));
    if (newSet && !name) return onError(t("rules.needName"));
    setSaving(true);
    onError(null);
    try {
      let target = setId;
      if (newSet) {
        const created = await createRuleSet({ name });
        target = created.id;
        const list = await listRuleSets().catch(() => null);
        if (list) setSets(list);
      }
      if (!target) {
        onError(t("fails.needSet"));
        return;
      }
      await saveRule({
        set_id: target,
        id: null,
        rule_type: "domain_suffix",
        payload: value,
        target: route,
        ord: null,
        enabled: true,
        node_id: null,
        smart_include: null,
        smart_exclude: null,
        chain_id: null,
      });
      try {
        localStorage.setItem(LAST_RULE_SET_KEY, target);
      } catch {
        /* the choice is only a convenience */
      }
      setSetId(target);
      onClose();
    } catch (failure) {
      onError(errorText(failure));
    } finally {
      setSaving(false);
    }
  };

  const canSave = !saving && payload.trim() !== "" && (!newSet || newName.trim() !== "");

  return (
    <Dialog
      className="quick-rule-modal"
      title={t("fails.addRuleTitle")}
      onClose={close}
      closeDisabled={saving}
      closeOnBackdrop
      initialFocus={payloadInput}
      onBody
    >
      <form className="modal-body" onSubmit={(e) => void submit(e)}>
        <div className="field">
          <span>{t("fails.ruleSet")}</span>
          <div className="fails-set-row">
            <label htmlFor={`${id}-existing`} className="visually-hidden">
              {t("fails.ruleSet")}
            </label>
            <input
              id={`${id}-existing`}
              type="radio"
              name="quick-rule-set"
              checked={!newSet}
              onChange={() => setNewSet(false)}
            />
            <SolidSelect
              aria-label={t("fails.ruleSet")}
              value={setId}
              disabled={newSet || sets.length === 0}
              placeholder={t("fails.noSets")}
              options={sets.map((s) => ({ value: s.id, label: s.name }))}
              onChange={setSetId}
            />
          </div>
          <div className="fails-new-set">
            <label htmlFor={`${id}-new`} className="visually-hidden">
              {t("fails.newSetPh")}
            </label>
            <input
              id={`${id}-new`}
              type="radio"
              name="quick-rule-set"
              checked={newSet}
              onChange={() => setNewSet(true)}
            />
            <label htmlFor={`${id}-new-name`} className="visually-hidden">
              {t("fails.newSetPh")}
            </label>
            <input
              id={`${id}-new-name`}
              className="fails-new-set-name"
              value={newName}
              maxLength={64}
              placeholder={t("fails.newSetPh")}
              disabled={!newSet}
              onChange={(e) => setNewName(e.target.value)}
            />
          </div>
        </div>
        <div className="field">
          <span>{t("rules.type")}</span>
          <code className="fails-type-tag">DOMAIN-SUFFIX</code>
          <span className="muted">{t("fails.typeHint")}</span>
        </div>
        <Field label={t("rules.payload")}>
          {(id) => {
            const fromHost = sourceHost && sourceHost !== payload;
            return (
              <>
                <input
                  id={id}
                  ref={payloadInput}
                  className="fails-payload"
                  value={payload}
                  placeholder={t("fails.payloadPh")}
                  autoCapitalize="off"
                  autoCorrect="off"
                  spellCheck={false}
                  aria-describedby={fromHost ? `${id}-host` : undefined}
                  onChange={(e) => setPayload(e.target.value)}
                />
                {fromHost && (
                  <span id={`${id}-host`} className="muted">
                    {t("fails.fromHost", { host: sourceHost })}
                  </span>
                )}
              </>
            );
          }}
        </Field>
        <div className="field">
          <span>{t("rules.outbound")}</span>
          <SolidSelect
            aria-label={t("rules.outbound")}
            value={route}
            options={[
              { value: "proxy", label: t("rules.targetProxy") },
              { value: "direct", label: t("rules.targetDirect") },
              { value: "block", label: t("rules.targetBlock") },
            ]}
            onChange={(v) => setRoute(v as Route)}
          />
        </div>
        <SaveCancelFooter saving={saving} canSave={canSave} onCancel={close} />
      </form>
    </Dialog>
  );
}
