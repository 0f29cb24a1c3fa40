import { useEffect, useRef, useState, type FormEvent } from "react";
import { getNodeDraft, updateNode } from "../../api/nodes";
import type { ManualNodeDraft, NodeView } from "../../api/types";
import { Dialog } from "../../components/Dialog";
import { Field } from "../../components/Field";
import { SaveCancelFooter } from "../../components/SaveCancelFooter";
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
    <Dialog
      className="config-add-modal"
      title={t("nodes.editTitle")}
      titleId="node-edit-title"
      onClose={() => !saving && onClose()}
      closeDisabled={saving}
    >
      <form className="modal-body" onSubmit={submit}>
        <div className="field-warning" role="status">
          {t("nodes.editOverwriteHint")}
        </div>
        <Field label={t("modal.name")}>
          {(id) => (
            <input
              id={id}
              ref={nameRef}
              className="node-edit-name"
              value={name}
              disabled={saving || draft === null}
              autoCapitalize="off"
              autoCorrect="off"
              spellCheck={false}
              onChange={(e) => setName(e.target.value)}
            />
          )}
        </Field>
        {draft ? (
          <NodeDraftFields value={draft} disabled={saving} onChange={setDraft} />
        ) : (
          failure === null && <div className="field-hint muted">{t("common.loading")}</div>
        )}
        {failure !== null && <div className="field-warning node-edit-failure">{failure}</div>}
        <SaveCancelFooter saving={saving} canSave={canSave} onCancel={onClose} />
      </form>
    </Dialog>
  );
}
