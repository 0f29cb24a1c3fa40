import { useEffect, useRef, type CSSProperties, type ReactNode } from "react";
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

  return (
    <div className="glass-seg" role="group" aria-label={ariaLabel} style={style}>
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
