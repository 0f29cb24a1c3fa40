/** The picture inside both switches. */
export function GlassSwitchTrack({ on, small, animate }: { on: boolean; small: boolean; animate: boolean }) {
  const classes = ["glass-switch-track", small ? "sm" : "", on ? "on" : "", animate ? "" : "no-anim"].filter(Boolean).join(" ");
  return (
    <span className={classes} aria-hidden="true">
      <span className="glass-switch-thumb" />
    </span>
  );
}
