// The particle hero: its own chunk, because only it needs WebGL. Without a
// WebGL 2 context it shows the still disc for the rest of its life.

import { useEffect, useRef, useState } from "react";
import { createStateTracker, optionsForState, type SphereState } from "./particle/sphereModel";
import { createParticleSphere, type ParticleSphereHandle } from "./particle/sphereRenderer";

export interface ParticleSphereProps {
  state?: SphereState;
  count?: number;
  size?: number;
  className?: string;
}

export default function ParticleSphere({ state = "stopped", count = 2400, size = 1.96, className = "" }: ParticleSphereProps) {
  const canvas = useRef<HTMLCanvasElement | null>(null);
  const handle = useRef<ParticleSphereHandle | null>(null);
  const effective = useRef(createStateTracker());
  const [failed, setFailed] = useState(false);

  useEffect(() => {
    if (!canvas.current) return;
    const created = createParticleSphere(canvas.current, { ...optionsForState(effective.current(state)), count, size });
    if (!created) {
      setFailed(true);
      return;
    }
    handle.current = created;
    return () => {
      created.destroy();
      handle.current = null;
    };
    // The sphere is made once; later properties only retarget it below.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  useEffect(() => {
    handle.current?.setOptions({ ...optionsForState(effective.current(state)), count, size });
  }, [state, count, size]);

  const extra = className ? ` ${className}` : "";
  if (failed) return <div className={`particle-sphere-fallback${extra}`} aria-hidden="true" />;
  return (
    <div className={`particle-sphere${extra}`} aria-hidden="true" data-sphere-state={state}>
      <canvas ref={canvas} className="particle-sphere-canvas" />
    </div>
  );
}
