import { useId, type InputHTMLAttributes } from "react";

/**
 * A list's filter field: free text that the browser must not capitalize,
 * correct or spell-check. Its name (the aria-label, else the placeholder) is
 * said by a hidden <label> tied by for/id: a name from aria-label or a
 * placeholder gives WebKitGTK no labelled-by relation, and Orca then guesses
 * a label by asking for screen coordinates, which can stall the window (see
 * Field.tsx). The label is out of the layout, so the field stays a single
 * item in its toolbar row.
 */
export function FilterInput({
  value,
  onText,
  className = "search",
  "aria-label": ariaLabel,
  ...rest
}: Omit<InputHTMLAttributes<HTMLInputElement>, "onChange" | "value"> & { value: string; onText: (text: string) => void }) {
  const ownId = useId();
  const id = rest.id ?? ownId;
  return (
    <>
      <label htmlFor={id} className="visually-hidden">
        {ariaLabel ?? rest.placeholder}
      </label>
      <input
        className={className}
        value={value}
        autoCapitalize="off"
        autoCorrect="off"
        spellCheck={false}
        {...rest}
        id={id}
        onChange={(e) => onText(e.target.value)}
      />
    </>
  );
}
