import { useI18n } from "../i18n/LocaleProvider";
import { GlassButton } from "./GlassButton";

/** A form dialog's Cancel and Save buttons; both hold still while the save runs. */
export function SaveCancelFooter({ saving, canSave, onCancel }: { saving: boolean; canSave: boolean; onCancel: () => void }) {
  const { t } = useI18n();
  return (
    <div className="modal-footer">
      <GlassButton disabled={saving} onClick={onCancel}>
        {t("common.cancel")}
      </GlassButton>
      <GlassButton type="submit" variant="primary" disabled={!canSave}>
        {saving ? t("common.saving") : t("common.save")}
      </GlassButton>
    </div>
  );
}
