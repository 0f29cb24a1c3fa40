import { useEffect, useRef } from "react";
import type { HeroState } from "./dashboardModel";
import { createFaceAnimator, type FaceAnimator } from "./faceAnimator";

export function FaceMark({ state = "stopped", className = "" }: { state?: HeroState; className?: string }) {
  const canvas = useRef<HTMLCanvasElement | null>(null);
  const animator = useRef<FaceAnimator | null>(null);
  useEffect(() => {
    if (!canvas.current) return;
    animator.current = createFaceAnimator(canvas.current);
    return () => {
      animator.current?.destroy();
      animator.current = null;
    };
  }, []);
  useEffect(() => animator.current?.setState(state), [state]);
  return <canvas ref={canvas} className={`face-mark ${className}`.trim()} />;
}

interface HeroMarkProps {
  state: HeroState;
  spinning: boolean;
  switching: boolean;
  style?: string;
  variant?: "pro" | "simple";
}

/**
 * The core's state as a large mark: a face ("smiley") or the classic orbit.
 * The particle sphere is not part of this build; its style shows the orbit.
 */
export function HeroMark({ state, spinning, switching, style = "smiley", variant = "pro" }: HeroMarkProps) {
  const simple = variant === "simple" ? " simple-orbit" : "";
  const pulse = switching ? " pulse switching" : "";
  if (style === "smiley") {
    return (
      <div className={`orbit face-orbit${pulse}${simple}`} aria-hidden="true" data-hero-style="smiley">
        <FaceMark state={state} />
      </div>
    );
  }
  return (
    <div className={`orbit${spinning ? " spin" : ""}${pulse}${simple}`} aria-hidden="true" data-hero-style="classic">
      <span className="orbit-ring orbit-ring-a" />
      <span className="orbit-ring orbit-ring-b" />
      <span className="orbit-core">
        {switching ? (
          <span className="lat-spinner orbit-core-spinner" />
        ) : variant === "simple" ? (
          <span className="orbit-glyph simple-orbit-power">⏻</span>
        ) : (
          <span className="orbit-glyph">◈</span>
        )}
      </span>
      <span className="orbit-sat" />
    </div>
  );
}
