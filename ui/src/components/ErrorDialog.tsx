import { useEffect, useId, useRef, useState } from "react";
import { useI18n } from "../i18n/LocaleProvider";
import { copyText } from "../lib/clipboard";
import { Dialog } from "./Dialog";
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
  const closeButton = useRef<HTMLButtonElement | null>(null);
  const id = useId();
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

  return (
    <Dialog
      className="error-modal"
      title={title ?? t("common.error")}
      // Named by its title and described by the message: a screen reader says both as it opens.
      describedBy={`${id}-message`}
      onClose={onClose}
      closeOnBackdrop
      initialFocus={closeButton}
      onBody
    >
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
    </Dialog>
  );
}
