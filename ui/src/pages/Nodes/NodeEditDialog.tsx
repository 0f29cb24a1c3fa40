import { useEffect, useRef, useState, type FormEvent } from "react";
import { getNodeDraft, updateNode } from "../../api/nodes";
import type { ManualNodeDraft, NodeView } from "../../api/types";
import { SaveCancelFooter } from "../../components/SaveCancelFooter";
import { useModalFocus } from "../../hooks/useModalFocus";
import { useI18n } from "../../i18n/LocaleProvider";
import { NodeDraftFields, isNodeDraftValid } from "./NodeDraftFields";

function errorText(error: unknown): string {
  return typeof error === "string" ? error : error instanceof Error ? error.message : String(error);
}

interface Props {
  node: NodeView;
  onClose: () => void;
  onSaved: () => void;
}

/** Loads a stored node's form, lets the user change it and saves it back. */
export function NodeEditDialog({ node, onClose, onSaved }: Props) {
  const { t } = useI18n();
  const [draft, setDraft] = useState<ManualNodeDraft | null>(null);
  const [name, setName] = useState(node.name);
  const [failure, setFailure] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const nameRef = useRef<HTMLInputElement | null>(null);
  const dialog = useRef<HTMLDivElement | null>(null);
  useModalFocus(dialog, () => !saving && onClose());

  useEffect(() => {
    let current = true;
    setDraft(null);
    setFailure(null);
    setName(node.name);
    getNodeDraft(node.id).then(
      (answer) => {
        // An answer for a dialog that closed or moved on is dropped.
        if (!current) return;
        setDraft(answer);
        if (typeof answer.name === "string" && answer.name !== "") setName(answer.name);
      },
      (error: unknown) => current && setFailure(errorText(error)),
    );
    return () => {
      current = false;
    };
  }, [node.id, node.name]);

  useEffect(() => {
    if (draft) nameRef.current?.focus();
  }, [draft]);

  const canSave = draft !== null && !saving && name.trim() !== "" && isNodeDraftValid(draft);
  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (!canSave || !draft) return;
    setSaving(true);
    setFailure(null);
    try {
      await updateNode(node.id, { ...draft, name: name.trim() });
      onSaved();
    } catch (error) {
      setFailure(errorText(error));
      setSaving(false);
    }
  };

  return (
    <div className="modal-backdrop">
      <div ref={dialog} className="modal config-add-modal" role="dialog" aria-modal="true" aria-labelledby="node-edit-title" tabIndex={-1}>
        <div className="modal-header">
          <h2 id="node-edit-title">{t("nodes.editTitle")}</h2>
          <button type="button" className="icon-btn" aria-label={t("common.close")} disabled={saving} onClick={onClose}>
            ×
          </button>
        </div>
        <form className="modal-body" onSubmit={submit}>
          <div className="field-warning" role="status">
            {t("nodes.editOverwriteHint")}
          </div>
          <label className="field">
            <span>{t("modal.name")}</span>
            <input
              ref={nameRef}
              className="node-edit-name"
              value={name}
              disabled={saving || draft === null}
              autoCapitalize="off"
              autoCorrect="off"
              spellCheck={false}
              onChange={(e) => setName(e.target.value)}
            />
          </label>
          {draft ? (
            <NodeDraftFields value={draft} disabled={saving} onChange={setDraft} />
          ) : (
            failure === null && <div className="field-hint muted">{t("common.loading")}</div>
          )}
          {failure !== null && <div className="field-warning node-edit-failure">{failure}</div>}
          <SaveCancelFooter saving={saving} canSave={canSave} onCancel={onClose} />
        </form>
      </div>
    </div>
  );
}
