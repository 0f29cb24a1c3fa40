import { useId, type InputHTMLAttributes } from "react";

/**
 * A text field with no caption on screen: its name (the aria-label, else the
 * placeholder) is said by a hidden <label> tied by for/id. A name from
 * aria-label or a placeholder gives WebKitGTK no labelled-by relation, and
 * Orca then guesses a label by asking for screen coordinates, which can stall
 * the window (see Field.tsx). The label is out of the layout, so the field
 * stays a single item in its row.
 */
export function NamedInput({ "aria-label": ariaLabel, ...rest }: InputHTMLAttributes<HTMLInputElement>) {
  const ownId = useId();
  const id = rest.id ?? ownId;
  return (
    <>
      <label htmlFor={id} className="visually-hidden">
        {ariaLabel ?? rest.placeholder}
      </label>
      <input {...rest} id={id} />
    </>
  );
}
