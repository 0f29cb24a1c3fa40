import { lazy, Suspense, useEffect, useRef } from "react";
import type { HeroState } from "./dashboardModel";
import { createFaceAnimator, type FaceAnimator } from "./faceAnimator";
import { Spinner } from "../../components/Spinner";

// Loaded on first use: only the particle style needs WebGL.
const ParticleSphere = lazy(() => import("./ParticleSphere"));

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

/** The core's state as a large mark: the particle sphere, a face ("smiley") or the classic orbit. */
export function HeroMark({ state, spinning, switching, style = "smiley", variant = "pro" }: HeroMarkProps) {
  const simple = variant === "simple" ? " simple-orbit" : "";
  const pulse = switching ? " pulse switching" : "";
  if (style === "particle") {
    return (
      <div className={`orbit particle-orbit${spinning ? " spin" : ""}${pulse}${simple}`} aria-hidden="true" data-hero-style="particle">
        <Suspense fallback={<div className="particle-sphere-fallback" />}>
          <ParticleSphere state={state} />
        </Suspense>
      </div>
    );
  }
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
          <Spinner className="orbit-core-spinner" />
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
