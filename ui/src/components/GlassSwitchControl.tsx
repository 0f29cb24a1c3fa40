import type { MouseEvent } from "react";
import { useSwitchAnimation } from "../hooks/useSwitchAnimation";
import { GlassSwitchTrack } from "./GlassSwitchTrack";

export interface GlassSwitchControlProps {
  checked: boolean;
  onChange: (next: boolean) => void;
  title?: string;
  /** The switch's name when it differs from its tooltip (a name that says what it switches). */
  label?: string;
  disabled?: boolean;
  size?: "md" | "sm";
  /** False while the page's data loads, so the loaded value snaps into place. */
  ready?: boolean;
  /** Runs first; cancelling the default action stops the toggle. */
  onClick?: (event: MouseEvent<HTMLButtonElement>) => void;
}

/** The bare on/off switch. The caller owns the value. */
export function GlassSwitchControl({
  checked,
  onChange,
  title,
  label,
  disabled = false,
  size = "md",
  ready = true,
  onClick,
}: GlassSwitchControlProps) {
  const { animate, recordWish } = useSwitchAnimation(checked, ready);
  return (
    <button
      type="button"
      role="switch"
      aria-checked={checked}
      aria-label={label ?? title}
      title={title}
      className="glass-switch"
      disabled={disabled}
      onClick={(event) => {
        onClick?.(event);
        if (event.defaultPrevented) return;
        recordWish(!checked);
        onChange(!checked);
      }}
    >
      <GlassSwitchTrack on={checked} small={size === "sm"} animate={animate} />
    </button>
  );
}
