import type { ButtonHTMLAttributes, ReactNode, Ref } from "react";

export interface GlassButtonProps extends Omit<ButtonHTMLAttributes<HTMLButtonElement>, "type"> {
  icon?: ReactNode;
  variant?: "plain" | "primary" | "danger" | "simple";
  iconOnly?: boolean;
  type?: "button" | "submit" | "reset";
  ref?: Ref<HTMLButtonElement>;
}

/** The everyday action button. */
export function GlassButton({
  icon,
  variant = "plain",
  iconOnly = false,
  className,
  children,
  type = "button",
  ...rest
}: GlassButtonProps) {
  const classes = ["glass-btn", variant === "plain" ? "" : variant, iconOnly ? "icon-only" : "", className ?? ""]
    .filter(Boolean)
    .join(" ");
  return (
    <button type={type} className={classes} {...rest}>
      {icon !== undefined && icon !== null && (
        <span className="glass-btn-icon" aria-hidden="true">
          {icon}
        </span>
      )}
      {children !== undefined && children !== null && children !== false && <span className="glass-btn-label">{children}</span>}
    </button>
  );
}
