// The one mark for work under way: a turning ring that sits in a line of text.

export interface SpinnerProps {
  /** Beside "lat-spinner": where it stands and how large it is. */
  className?: string;
  /** Names it for a screen reader (role img), where it stands alone for a result still to come. */
  label?: string;
  /** A tooltip saying what is under way. */
  title?: string;
}

/** Without a label or a tooltip it is decoration, hidden from assistive technology. */
export function Spinner({ className, label, title }: SpinnerProps) {
  return (
    <span
      className={className ? `lat-spinner ${className}` : "lat-spinner"}
      role={label ? "img" : undefined}
      aria-label={label}
      aria-hidden={label || title ? undefined : true}
      title={title}
    />
  );
}
