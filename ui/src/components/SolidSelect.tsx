import { useEffect, useId, useRef, useState, type KeyboardEvent, type MouseEvent, type PointerEvent, type ReactNode } from "react";
import { useDismiss } from "../hooks/useDismiss";

export interface SelectOption {
  /** The empty text is a legal value. */
  value: string;
  label: ReactNode;
  disabled?: boolean;
}

export interface SolidSelectProps {
  value: string;
  options: ReadonlyArray<SelectOption>;
  onChange: (value: string) => void;
  disabled?: boolean;
  placeholder?: string;
  className?: string;
  /** An always-visible list instead of a drop-down. */
  list?: boolean;
  /** Rows of the list form, clamped to 3..12. */
  listSize?: number;
  "aria-label"?: string;
  /** The id of the control a <label htmlFor> names: the trigger, or the list itself. */
  id?: string;
}

const OPTION_PX = 34;
const POP_PADDING_PX = 12;
const POP_MAX_PX = 230;
const EDGE_PX = 6;
const REOPEN_GUARD_MS = 300;

export function estimatedPopHeight(optionCount: number): number {
  return Math.min(POP_MAX_PX, optionCount * OPTION_PX + POP_PADDING_PX);
}

/**
 * Whether the drop-down should open upward: the visible band is the window,
 * narrowed by every clipping ancestor up to the body; it opens upward when the
 * room below is too small and the room above is larger.
 */
export function opensUpward(control: HTMLElement, optionCount: number): boolean {
  let top = 0;
  let bottom = window.innerHeight;
  for (let node = control.parentElement; node && node !== document.body; node = node.parentElement) {
    const style = getComputedStyle(node);
    if (/(auto|scroll|hidden)/.test(`${style.overflow} ${style.overflowY}`)) {
      const rect = node.getBoundingClientRect();
      bottom = Math.min(bottom, rect.bottom);
      top = Math.max(top, rect.top);
    }
  }
  const rect = control.getBoundingClientRect();
  const below = bottom - rect.bottom - EDGE_PX;
  const above = rect.top - top - EDGE_PX;
  return below < estimatedPopHeight(optionCount) && above > below;
}

/** The shown text of the drop-down: the chosen option's label, the raw value, or the placeholder. */
export function shownLabel(value: string, options: ReadonlyArray<SelectOption>, placeholder: string): ReactNode {
  const match = options.find((option) => option.value === value);
  if (match) return match.label;
  return value !== "" ? value : placeholder;
}

export function SolidSelect({
  value,
  options,
  onChange,
  disabled = false,
  placeholder = "—",
  className,
  list = false,
  listSize = 6,
  "aria-label": ariaLabel,
  id: controlId,
}: SolidSelectProps) {
  const id = useId();
  const root = useRef<HTMLDivElement | null>(null);
  const [open, setOpen] = useState(false);
  const [up, setUp] = useState(false);
  const suppressUntil = useRef(0);

  const trigger = useRef<HTMLButtonElement | null>(null);
  const pop = useRef<HTMLDivElement | null>(null);
  // Opened from the keys: focus goes onto the chosen option once the list is drawn.
  const [fromKeys, setFromKeys] = useState(false);

  const close = () => {
    // Focus that was in the list goes back to the trigger rather than to the page.
    if (pop.current?.contains(document.activeElement)) trigger.current?.focus();
    setOpen(false);
  };
  useDismiss(open, root, close);

  useEffect(() => {
    if (!open || !fromKeys || !pop.current) return;
    const enabled = [...pop.current.querySelectorAll<HTMLButtonElement>("[role=option]:not(:disabled)")];
    (enabled.find((option) => option.getAttribute("aria-selected") === "true") ?? enabled[0])?.focus();
  }, [open, fromKeys]);

  const toggle = () => {
    if (disabled || performance.now() < suppressUntil.current) return;
    if (!open && root.current) setUp(opensUpward(root.current, options.length));
    setOpen(!open);
  };

  // Choose on the press, not the click: the release of the same press must not reopen the list.
  const pick = (option: SelectOption) => {
    if (option.disabled || disabled) return;
    onChange(option.value);
    if (!list) {
      close();
      suppressUntil.current = performance.now() + REOPEN_GUARD_MS;
    }
  };
  const choose = (option: SelectOption) => (event: PointerEvent<HTMLButtonElement>) => {
    event.preventDefault();
    event.stopPropagation();
    pick(option);
  };
  // A click with no pointer behind it is Enter or Space on the option: it chooses.
  const clicked = (option: SelectOption) => (event: MouseEvent) => {
    event.preventDefault();
    event.stopPropagation();
    if (event.detail === 0 && !list) pick(option);
  };

  // Up, Down, Home and End move between the open list's options; Tab leaves and closes it.
  const onListKey = (event: KeyboardEvent<HTMLDivElement>) => {
    const enabled = [...event.currentTarget.querySelectorAll<HTMLButtonElement>("[role=option]:not(:disabled)")];
    const at = enabled.indexOf(document.activeElement as HTMLButtonElement);
    let next: HTMLButtonElement | undefined;
    if (event.key === "ArrowDown") next = enabled[Math.min(at + 1, enabled.length - 1)];
    else if (event.key === "ArrowUp") next = enabled[Math.max(at - 1, 0)];
    else if (event.key === "Home") next = enabled[0];
    else if (event.key === "End") next = enabled[enabled.length - 1];
    else if (event.key === "Tab") {
      event.preventDefault();
      close();
      return;
    } else if (event.key === "ArrowLeft" || event.key === "ArrowRight") {
      // The list's own keys, not a page's arrow shortcut.
      event.preventDefault();
      return;
    }
    if (!next) return;
    event.preventDefault();
    next.focus();
  };

  const renderOption = (option: SelectOption) => {
    const active = option.value === value;
    return (
      <button
        key={option.value}
        type="button"
        id={list && option.value !== "" ? `${id}-${option.value}` : undefined}
        className={`solid-select-option${active ? " active" : ""}`}
        role="option"
        aria-selected={active}
        disabled={option.disabled || (list && disabled)}
        onPointerDown={choose(option)}
        tabIndex={list ? undefined : -1}
        onClick={clicked(option)}
      >
        {option.label}
      </button>
    );
  };

  // A name that only aria-label gives leaves WebKitGTK without a labelled-by
  // relation, and Orca then guesses a label by asking for screen coordinates,
  // which can stall the window (see Field.tsx). So the name is said by an
  // element of its own, visually hidden and so out of the layout: a <label>
  // tied to the trigger, or, for the list (a <div>, which takes no <label>),
  // an element it is labelled by.
  if (list) {
    const rows = Math.min(12, Math.max(3, Math.round(listSize)));
    return (
      <>
        {ariaLabel && (
          <span id={`${id}-name`} className="visually-hidden">
            {ariaLabel}
          </span>
        )}
        <div
          ref={root}
          id={controlId}
          className={`solid-select solid-select-list${className ? ` ${className}` : ""}`}
          role="listbox"
          aria-labelledby={ariaLabel ? `${id}-name` : undefined}
          aria-activedescendant={value !== "" ? `${id}-${value}` : undefined}
          style={{ maxHeight: `calc(${rows} * 2.1rem)` }}
          onClick={(event) => event.stopPropagation()}
        >
          {options.map(renderOption)}
        </div>
      </>
    );
  }

  const onKeyDown = (event: KeyboardEvent<HTMLButtonElement>) => {
    if (event.key === "Enter" || event.key === " " || event.key === "ArrowDown") {
      event.preventDefault();
      setFromKeys(!open);
      toggle();
    }
  };

  // Inside a Field the caption's <label> is already tied to the trigger.
  const triggerId = controlId ?? `${id}-trigger`;
  return (
    <div
      ref={root}
      className={`solid-select${open ? " open" : ""}${className ? ` ${className}` : ""}`}
      onClick={(event) => event.stopPropagation()}
    >
      {ariaLabel && !controlId && (
        <label htmlFor={triggerId} id={`${id}-name`} className="visually-hidden">
          {ariaLabel}
        </label>
      )}
      <button
        type="button"
        id={triggerId}
        ref={trigger}
        className="solid-select-trigger"
        aria-haspopup="listbox"
        aria-expanded={open}
        // Named by what it is and what it shows, so that the name a listener
        // hears holds the text a sighted user reads (and may say aloud).
        aria-labelledby={ariaLabel ? `${id}-name ${id}-value` : undefined}
        disabled={disabled}
        onClick={() => {
          setFromKeys(false);
          toggle();
        }}
        onKeyDown={onKeyDown}
      >
        {ariaLabel && controlId && (
          <span id={`${id}-name`} hidden>
            {ariaLabel}
          </span>
        )}
        <span className="solid-select-label" id={`${id}-value`}>
          {shownLabel(value, options, placeholder)}
        </span>
        <span className="solid-select-caret" aria-hidden="true" />
      </button>
      {open && (
        <div
          className={`solid-select-pop${up ? " up" : ""}`}
          ref={pop}
          role="listbox"
          onPointerDown={(event) => event.stopPropagation()}
          onKeyDown={onListKey}
        >
          {options.map(renderOption)}
        </div>
      )}
    </div>
  );
}
