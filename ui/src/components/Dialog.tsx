// The app's modal dialog: the native <dialog>, shown with showModal(), so the
// browser draws it above the page (nothing around it clips or moves it) and
// keeps everything behind it inert. What the browser leaves to the page comes
// from useModalFocus: Tab going round inside, Escape, and focus back to where
// it came from.
import { useId, useLayoutEffect, useRef, type MouseEvent, type ReactNode, type RefObject } from "react";
import { createPortal } from "react-dom";
import { useModalFocus } from "../hooks/useModalFocus";
import { useI18n } from "../i18n/LocaleProvider";

export interface DialogProps {
  /** The box's own classes, beside "modal". */
  className: string;
  /** The header's heading; it names the dialog. */
  title: ReactNode;
  /** The heading's id, where something else points at it; one of the dialog's own otherwise. */
  titleId?: string;
  titleClassName?: string;
  /** The id of the text that describes the dialog, read out as it opens. */
  describedBy?: string;
  /** "×", Escape and (with `closeOnBackdrop`) a click beside the box. */
  onClose: () => void;
  /** "×" greyed out. */
  closeDisabled?: boolean;
  closeClassName?: string;
  /** Escape leaves the dialog open; only its buttons close it. */
  keepOnEscape?: boolean;
  closeOnBackdrop?: boolean;
  /**
   * Where focus goes as the dialog opens; the dialog itself otherwise. A field
   * that should have it comes here rather than through autoFocus: React
   * focuses those before the dialog is shown, when nothing in it takes focus.
   */
  initialFocus?: RefObject<HTMLElement | null>;
  /** Rendered as a child of the body, out of reach of the styles of the page or dialog it opens from. */
  onBody?: boolean;
  children: ReactNode;
}

/** Whether a pointer event on the dialog fell beside its box, on the backdrop. */
function onBackdrop(box: HTMLDialogElement | null, event: { target: EventTarget; clientX: number; clientY: number }): boolean {
  if (!box || event.target !== box) return false;
  const r = box.getBoundingClientRect();
  return event.clientX < r.left || event.clientX > r.right || event.clientY < r.top || event.clientY > r.bottom;
}

export function Dialog({
  className,
  title,
  titleId,
  titleClassName,
  describedBy,
  onClose,
  closeDisabled,
  closeClassName,
  keepOnEscape = false,
  closeOnBackdrop = false,
  initialFocus,
  onBody = false,
  children,
}: DialogProps) {
  const { t } = useI18n();
  const box = useRef<HTMLDialogElement | null>(null);
  const ownTitleId = useId();
  const headingId = titleId ?? ownTitleId;
  // A press that began inside the box and ended beside it (text selected
  // past the edge) is no click on the backdrop.
  const pressedBeside = useRef(false);
  useModalFocus(box, keepOnEscape ? null : onClose);

  useLayoutEffect(() => {
    const dialog = box.current;
    if (!dialog) return;
    if (!dialog.open) dialog.showModal();
    (initialFocus?.current ?? dialog).focus();
    // Once, as it opens: later renders leave focus where the user put it.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const clicked = (event: MouseEvent<HTMLDialogElement>) => {
    const beside = pressedBeside.current && onBackdrop(box.current, event);
    pressedBeside.current = false;
    if (closeOnBackdrop && beside) onClose();
  };

  // The role and aria-modal repeat what the element says, for the tools that
  // look for [role=dialog] as they do for the activity view in full screen.
  const frame = (
    <dialog
      ref={box}
      className={`modal ${className}`}
      role="dialog"
      aria-modal="true"
      aria-labelledby={headingId}
      aria-describedby={describedBy}
      tabIndex={-1}
      // Escape is answered with the page's other keys (useModalFocus); the
      // browser must not close the dialog behind React's back.
      onCancel={(event) => event.preventDefault()}
      onPointerDown={(event) => (pressedBeside.current = onBackdrop(box.current, event))}
      onClick={clicked}
    >
      <div className="modal-header">
        <h2 id={headingId} className={titleClassName}>
          {title}
        </h2>
        <button
          type="button"
          className={closeClassName ? `icon-btn ${closeClassName}` : "icon-btn"}
          aria-label={t("common.close")}
          disabled={closeDisabled}
          onClick={onClose}
        >
          ×
        </button>
      </div>
      {children}
    </dialog>
  );
  return onBody ? createPortal(frame, document.body) : frame;
}
