import { useEffect, useRef, type CSSProperties, type KeyboardEvent, type ReactNode } from "react";
import { useArmed } from "../hooks/useArmed";

export interface SegmentOption<V extends string> {
  value: V;
  label: ReactNode;
}

export interface SegmentedControlProps<V extends string> {
  value: V;
  options: ReadonlyArray<SegmentOption<V>>;
  onChange: (value: V) => void;
  ariaLabel?: string;
  disabled?: boolean;
  disabledValues?: ReadonlySet<V> | ReadonlyArray<V>;
  titles?: Partial<Record<V, string>>;
  ready?: boolean;
  /**
   * What Left and Right do on the buttons: move focus between them ("move",
   * Enter or Space then chooses) or choose the neighbour as well ("choose",
   * for a strip of tabs).
   */
  arrows?: "move" | "choose";
}

/**
 * A pill of options with a sliding indicator. The indicator slides for the
 * user's own clicks; a value changed by the owner (a poll, an undo) jumps.
 */
export function SegmentedControl<V extends string>({
  value,
  options,
  onChange,
  ariaLabel,
  disabled = false,
  disabledValues,
  titles,
  ready = true,
  arrows = "move",
}: SegmentedControlProps<V>) {
  const armed = useArmed(ready);
  const seen = useRef(value);
  const lastClicked = useRef<V | null>(null);
  const changed = value !== seen.current;
  const slide = armed && (!changed || lastClicked.current === value);
  useEffect(() => {
    seen.current = value;
  });

  const index = Math.max(
    0,
    options.findIndex((option) => option.value === value),
  );
  const blocked = new Set<V>(disabledValues ? [...disabledValues] : []);
  const style = { "--count": options.length } as CSSProperties;

  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    if (event.key !== "ArrowLeft" && event.key !== "ArrowRight") return;
    if (event.ctrlKey || event.metaKey || event.altKey) return;
    const buttons = [...event.currentTarget.querySelectorAll<HTMLButtonElement>("button")];
    const at = buttons.indexOf(event.target as HTMLButtonElement);
    if (at < 0) return;
    event.preventDefault();
    const step = event.key === "ArrowRight" ? 1 : -1;
    for (let i = 1; i < buttons.length; i += 1) {
      const next = (at + step * i + buttons.length * i) % buttons.length;
      if (buttons[next].disabled) continue;
      buttons[next].focus();
      if (arrows === "choose") {
        lastClicked.current = options[next].value;
        onChange(options[next].value);
      }
      return;
    }
  };

  return (
    <div className="glass-seg" role="group" aria-label={ariaLabel} style={style} onKeyDown={onKeyDown}>
      <span
        className={`glass-seg-indicator${slide ? "" : " no-anim"}`}
        aria-hidden="true"
        style={{ transform: `translateX(${index * 100}%)` }}
      />
      {options.map((option) => (
        <button
          key={option.value}
          type="button"
          className={`glass-seg-btn${option.value === value ? " active" : ""}`}
          aria-pressed={option.value === value}
          disabled={disabled || blocked.has(option.value)}
          title={titles?.[option.value]}
          onClick={() => {
            lastClicked.current = option.value;
            onChange(option.value);
          }}
        >
          {option.label}
        </button>
      ))}
    </div>
  );
}
