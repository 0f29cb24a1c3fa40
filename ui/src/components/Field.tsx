import { useId, type ReactNode } from "react";

export interface FieldProps {
  /** The caption, shown above (or beside) the control and naming it. */
  label: ReactNode;
  /** Classes of the box that holds the caption and the control. */
  className?: string;
  labelClassName?: string;
  /** The control and what follows it (a hint, a warning); `id` goes on the control. */
  children: (id: string) => ReactNode;
}

/**
 * A form field: its caption beside the control, tied to it by for/id.
 *
 * A control wrapped inside its <label> gets no labelled-by relation from
 * WebKitGTK, and the wrapper shows up as a nameless label. Orca then guesses
 * the caption, and tells such wrappers apart, by asking the page for screen
 * coordinates; WebKitGTK answers that with a wait on the window's main
 * thread, which at that moment may itself be waiting for Orca, and the
 * window stops answering keys. A caption tied by for/id gives Orca the
 * relation it reads instead, and the box around both stays out of the tree.
 */
export function Field({ label, className = "field", labelClassName, children }: FieldProps) {
  const id = useId();
  return (
    <div role="none" className={className}>
      <label htmlFor={id} className={labelClassName}>
        {label}
      </label>
      {children(id)}
    </div>
  );
}
