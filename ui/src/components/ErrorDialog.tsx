import { useEffect, useId, useRef, useState } from "react";
import { createPortal } from "react-dom";
import { useModalFocus } from "../hooks/useModalFocus";
import { useI18n } from "../i18n/LocaleProvider";
import { copyText } from "../lib/clipboard";
import { GlassButton } from "./GlassButton";

export interface ErrorDialogProps {
  /** Shown as it came: the program's error text, never as markup. */
  message: string;
  onClose: () => void;
  title?: string;
  action?: { label: string; onClick: () => void };
}

const COPIED_MS = 1500;

export function ErrorDialog({ message, onClose, title, action }: ErrorDialogProps) {
  const { t } = useI18n();
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const dialog = useRef<HTMLDivElement | null>(null);
  const closeButton = useRef<HTMLButtonElement | null>(null);
  const id = useId();
  useModalFocus(dialog, onClose, closeButton);
  useEffect(
    () => () => {
      if (timer.current) clearTimeout(timer.current);
    },
    [],
  );

  const copy = () => {
    copyText(message).then(
      () => {
        setCopied(true);
        if (timer.current) clearTimeout(timer.current);
        timer.current = setTimeout(() => setCopied(false), COPIED_MS);
      },
      () => {
        /* nothing to report: the text stays on screen */
      },
    );
  };

  // On the body: a card or an animated wrapper around the caller must not clip or move the dialog.
  return createPortal(
    <div className="modal-backdrop error-modal-backdrop" onClick={onClose}>
      <div
        ref={dialog}
        className="modal error-modal"
        role="dialog"
        aria-modal="true"
        // Named by its title and described by the message: a screen reader says both as it opens.
        aria-labelledby={`${id}-title`}
        aria-describedby={`${id}-message`}
        tabIndex={-1}
        onClick={(event) => event.stopPropagation()}
      >
        <div className="modal-header">
          <h2 id={`${id}-title`}>{title ?? t("common.error")}</h2>
          <button type="button" className="icon-btn" aria-label={t("common.close")} onClick={onClose}>
            ×
          </button>
        </div>
        <div className="modal-body">
          <pre className="error-modal-text" id={`${id}-message`}>
            {message}
          </pre>
        </div>
        <div className="modal-footer">
          <GlassButton onClick={copy}>{copied ? t("common.copied") : t("common.copy")}</GlassButton>
          {action && (
            <GlassButton variant="primary" onClick={action.onClick}>
              {action.label}
            </GlassButton>
          )}
          <GlassButton ref={closeButton} variant="primary" onClick={onClose}>
            {t("common.close")}
          </GlassButton>
        </div>
      </div>
    </div>,
    document.body,
  );
}
