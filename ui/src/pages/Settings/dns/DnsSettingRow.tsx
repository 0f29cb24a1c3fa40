import { useRef, type ReactNode } from "react";
import { createPortal } from "react-dom";
import { useModalFocus } from "../../../hooks/useModalFocus";
import { useI18n } from "../../../i18n/LocaleProvider";

/** One setting: its title and description on the left, its control on the right. */
export function DnsSettingRow({ title, desc, children }: { title: string; desc?: string; children: ReactNode }) {
  return (
    <div className="dns-setting-row">
      <div className="dns-setting-text">
        <div className="dns-setting-title">{title}</div>
        {desc ? <div className="dns-setting-desc">{desc}</div> : null}
      </div>
      <div className="dns-setting-control">{children}</div>
    </div>
  );
}

/** A dialog frame: a click on the backdrop or on "×" closes it. */
export function DnsModal({ title, className, onClose, children }: { title: string; className: string; onClose: () => void; children: ReactNode }) {
  const { t } = useI18n();
  const dialog = useRef<HTMLDivElement | null>(null);
  useModalFocus(dialog, onClose);
  // On the body, like the error dialog: the tab's animated wrapper must not clip it.
  return createPortal(
    <div className="modal-backdrop" onClick={onClose}>
      <div
        ref={dialog}
        className={`modal ${className}`}
        role="dialog"
        aria-modal="true"
        aria-label={title}
        tabIndex={-1}
        onClick={(event) => event.stopPropagation()}
      >
        <div className="modal-header">
          <h2>{title}</h2>
          <button type="button" className="icon-btn" aria-label={t("common.close")} onClick={onClose}>
            ×
          </button>
        </div>
        {children}
      </div>
    </div>,
    document.body,
  );
}
