import type { InputHTMLAttributes } from "react";
import { NamedInput } from "./NamedInput";

/**
 * A list's filter field: free text that the browser must not capitalize,
 * correct or spell-check, named by a hidden label (NamedInput).
 */
export function FilterInput({
  value,
  onText,
  className = "search",
  ...rest
}: Omit<InputHTMLAttributes<HTMLInputElement>, "onChange" | "value"> & { value: string; onText: (text: string) => void }) {
  return (
    <NamedInput
      className={className}
      value={value}
      autoCapitalize="off"
      autoCorrect="off"
      spellCheck={false}
      {...rest}
      onChange={(e) => onText(e.target.value)}
    />
  );
}
