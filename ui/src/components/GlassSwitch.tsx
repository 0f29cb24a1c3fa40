import type { ReactNode } from "react";
import { useSwitchAnimation } from "../hooks/useSwitchAnimation";
import { GlassSwitchTrack } from "./GlassSwitchTrack";

export interface GlassSwitchProps {
  checked: boolean;
  onChange: (next: boolean) => void;
  label?: ReactNode;
  title?: string;
  disabled?: boolean;
  size?: "md" | "sm";
  ready?: boolean;
}

/** The labelled capsule switch of page toolbars. */
export function GlassSwitch({ checked, onChange, label, title, disabled = false, size = "md", ready = true }: GlassSwitchProps) {
  const { animate, recordWish } = useSwitchAnimation(checked, ready);
  const classes = ["glass-btn", "glass-switch-capsule", checked ? "on" : "", animate ? "" : "no-anim"].filter(Boolean).join(" ");
  return (
    <button
      type="button"
      role="switch"
      aria-checked={checked}
      title={title}
      className={classes}
      disabled={disabled}
      onClick={() => {
        recordWish(!checked);
        onChange(!checked);
      }}
    >
      {label !== undefined && label !== null && <span className="glass-switch-label">{label}</span>}
      <GlassSwitchTrack on={checked} small={size === "sm"} animate={animate} />
    </button>
  );
}
