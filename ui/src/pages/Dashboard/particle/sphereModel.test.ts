import { describe, expect, it } from "vitest";
import {
  PointerTracker,
  createStateTracker,
  easeToward,
  geodesicTriangles,
  initialEased,
  optionsForState,
  particleColor,
  pointerStrengths,
  sampleSpherePoints,
  srgbToLinear,
  stepParticles,
  type Particles,
  type PhysicsParams,
  type SphereState,
} from "./sphereModel";

describe("sphere state", () => {
  it.each<[SphereState[], string[]]>([
    [["switching"], ["live"]],
    [["live", "switching"], ["live", "stopped"]],
    [["stopped", "switching", "live"], ["stopped", "live", "live"]],
    [["error", "switching"], ["error", "live"]],
    [["live", "switching", "switching"], ["live", "stopped", "stopped"]],
  ])("%j is shown as %j", (states, shown) => {
    const effective = createStateTracker();
    expect(states.map(effective)).toEqual(shown);
  });

  it("spins only while live; the error state is calm but stirs hard", () => {
    expect(optionsForState("live")).toMatchObject({ orbit: 1, orbitSpeed: 2.2, spring: 0.45 });
    expect(optionsForState("stopped")).toMatchObject({ orbit: 0, strength: 0.65, drift: 0.22 });
    expect(optionsForState("error")).toMatchObject({ orbit: 0, strength: 1, drift: 0.45, autoRotateSpeed: 0.7 });
  });
});

describe("particle layout", () => {
  it("cuts the icosahedron into 500 triangles on the unit sphere", () => {
    const tris = geodesicTriangles(5);
    expect(tris.length / 9).toBe(500);
    for (let i = 0; i < tris.length; i += 3) expect(Math.hypot(tris[i], tris[i + 1], tris[i + 2])).toBeCloseTo(1, 5);
  });

  it("makes at least 16 particles, the shell at radius 0.5 and every seventh inside it", () => {
    for (const requested of [0, 5, Number.NaN]) expect(sampleSpherePoints(requested).count).toBe(16);
    const layout = sampleSpherePoints(700);
    expect(layout.count).toBe(700);
    for (let i = 0; i < layout.count; i++) {
      const r = Math.hypot(layout.home[i * 3], layout.home[i * 3 + 1], layout.home[i * 3 + 2]);
      if (i % 7 === 0) {
        expect(r).toBeGreaterThanOrEqual(0.31 * 0.99);
        expect(r).toBeLessThanOrEqual(0.46 * 1.01);
      } else expect(r).toBeGreaterThan(0.49); // on a facet of the 500-triangle sphere, close to 0.5
      expect(layout.shade[i]).toBeGreaterThanOrEqual(0.62);
      expect(layout.shade[i]).toBeLessThanOrEqual(1);
      expect(layout.speedFactor[i]).toBeCloseTo(0.9 + 0.2 * layout.seed[i], 5);
      for (let c = 0; c < 3; c++) expect(layout.color[i * 3 + c]).toBeLessThanOrEqual(1);
    }
  });

  it("keeps colours in linear light, with sparkles", () => {
    const mint = [0x55, 0xc8, 0x9a].map((c) => srgbToLinear(c / 255));
    expect(mint.map((c) => Number(c.toFixed(2)))).toEqual([0.09, 0.58, 0.32]);
    const out = new Float32Array(3);
    particleColor(0.95, 0, 0, 0, out, 0);
    expect([...out].map((c) => Number(c.toFixed(2)))).toEqual([0.85, 1, 0.95]);
  });
});

describe("motion", () => {
  const cloud = (points: number[][]): Particles => ({
    count: points.length,
    home: new Float32Array(points.flat()),
    pos: new Float32Array(points.flat()),
    vel: new Float32Array(points.length * 3),
    speedFactor: new Float32Array(points.length).fill(1),
  });
  const calm: PhysicsParams = { spring: 1, damping: 0.32, swirl: 0.6, energy: 0, orbitSpeed: 0, reducedMotion: false };

  it("spins up slowly and calms at a steady rate; reduced motion settles at once", () => {
    const live = optionsForState("live");
    const stopped = optionsForState("stopped");
    const rise = initialEased(stopped);
    easeToward(rise, live, 0.1, false);
    expect(rise.energy).toBeCloseTo(1 - Math.exp(-0.85 * 0.1), 6);
    const fall = initialEased(live);
    easeToward(fall, stopped, 0.1, false);
    expect(fall.energy).toBeCloseTo(Math.exp(-2.4 * 0.1), 6);
    const reduced = initialEased(stopped);
    easeToward(reduced, live, 0.1, true);
    expect(reduced.energy).toBeCloseTo(1 - Math.exp(-1.8), 6);
  });

  it("turns the cloud about its vertical axis while in orbit, but not under reduced motion", () => {
    const spinning = { ...calm, energy: 1, orbitSpeed: 2.2 };
    const p = cloud([[0.5, 0, 0]]);
    stepParticles(p, spinning, null, 1 / 30);
    expect(p.home[2]).toBeGreaterThan(0.03);
    expect(p.home[1]).toBe(0);
    const still = cloud([[0.5, 0, 0]]);
    expect(stepParticles(still, { ...spinning, reducedMotion: true }, null, 1 / 30)).toBe(0);
    expect([...still.pos]).toEqual([0.5, 0, 0]);
  });

  it("a resting pointer still pushes points off its ray; the shove needs speed and is capped", () => {
    expect(pointerStrengths(1, 0)).toEqual({ push: 26, shove: 0 });
    expect(pointerStrengths(1, 1800).shove).toBe(28);
    expect(pointerStrengths(1, 90_000).shove).toBe(28);
    const p = cloud([[0.1, 0, 0], [2, 0, 0]]);
    const force = { origin: [0, 0, 5] as [number, number, number], dir: [0, 0, -1] as [number, number, number], radius: 0.5, push: 26, shove: 0, shoveDir: [1, 0, 0] as [number, number, number] };
    stepParticles(p, calm, force, 1 / 30);
    expect(p.vel[0]).toBeGreaterThan(0); // away from the ray
    expect(p.vel[1]).not.toBe(0); // and curled around it
    expect(p.vel[3]).toBe(0); // beyond the radius nothing moves
  });

  it("tracks the pointer's smoothed speed and forgets it on leaving", () => {
    const tracker = new PointerTracker();
    tracker.move(0, 0, 1000);
    expect(tracker.speed).toBe(0);
    tracker.move(10, 0, 1100);
    expect(tracker.speed).toBeCloseTo(0.35 * 100, 6);
    expect(tracker.dirX).toBeCloseTo(1, 6);
    tracker.leave();
    expect(tracker.inside).toBe(false);
    expect(tracker.speed).toBe(0);
    tracker.move(50, 50, 1200);
    expect(tracker.speed).toBe(0);
  });
});
