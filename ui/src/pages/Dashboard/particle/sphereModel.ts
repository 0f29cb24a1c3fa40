// The particle sphere's arithmetic: the option sets per proxy state, the
// particle layout and colours, the easing toward a new option set and the
// physics step. Pure and allocation-free per particle, so it can be tested
// without a graphics context and run every frame.

export type SphereState = "live" | "stopped" | "switching" | "error";

export interface SphereOptions {
  count: number;
  size: number;
  sizeVariance: number;
  radius: number;
  strength: number;
  swirl: number;
  spring: number;
  damping: number;
  drift: number;
  scale: number;
  rotationIntensity: number;
  floatSpeed: number;
  autoRotateSpeed: number;
  orbit: number;
  orbitSpeed: number;
}

const SHARED = { count: 2400, size: 1.96, sizeVariance: 0.72, radius: 100, scale: 3.861 };

export function optionsForState(state: SphereState): SphereOptions {
  if (state === "live")
    return {
      ...SHARED,
      strength: 1,
      swirl: 0.85,
      spring: 0.45,
      damping: 0.18,
      drift: 0.55,
      rotationIntensity: 0.8,
      floatSpeed: 1.5,
      autoRotateSpeed: 0.45,
      orbit: 1,
      orbitSpeed: 2.2,
    };
  if (state === "stopped")
    return {
      ...SHARED,
      strength: 0.65,
      swirl: 0.6,
      spring: 1,
      damping: 0.32,
      drift: 0.22,
      rotationIntensity: 0.35,
      floatSpeed: 0.7,
      autoRotateSpeed: 0.35,
      orbit: 0,
      orbitSpeed: 0,
    };
  return {
    ...SHARED,
    strength: 1,
    swirl: 0.6,
    spring: 1,
    damping: 0.32,
    drift: 0.45,
    rotationIntensity: 0.8,
    floatSpeed: 1.1,
    autoRotateSpeed: 0.7,
    orbit: 0,
    orbitSpeed: 0,
  };
}

/**
 * A start or stop in progress shows where it is heading: "switching" after a
 * running core calms the cloud, after anything else spins it up. Created with
 * "switching", the last settled state counts as stopped.
 */
export function createStateTracker() {
  let settled: Exclude<SphereState, "switching"> = "stopped";
  return (state: SphereState): Exclude<SphereState, "switching"> => {
    if (state !== "switching") {
      settled = state;
      return state;
    }
    return settled === "live" ? "stopped" : "live";
  };
}

export const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));

export function srgbToLinear(c: number): number {
  return c <= 0.04045 ? c / 12.92 : Math.pow((c + 0.055) / 1.055, 2.4);
}

function hexLinear(hex: string): [number, number, number] {
  const n = parseInt(hex.slice(1), 16);
  return [srgbToLinear(((n >> 16) & 255) / 255), srgbToLinear(((n >> 8) & 255) / 255), srgbToLinear((n & 255) / 255)];
}

const PALETTE = ["#1f8a72", "#2eb88a", "#55c89a", "#5ee0c0", "#6ef0dc", "#9af8e8", "#d8fff6"].map(hexLinear);
const SPARKLE: [number, number, number] = [0.85, 1, 0.95];

/** A particle's linear colour from a random number and its home position. */
export function particleColor(q: number, x: number, y: number, z: number, out: Float32Array, at: number): void {
  if (q > 0.92) {
    out[at] = SPARKLE[0];
    out[at + 1] = SPARKLE[1];
    out[at + 2] = SPARKLE[2];
    return;
  }
  const raw = 0.72 * q + 0.18 * (x + 0.5) + 0.12 * (z + 0.5);
  const o = (((raw % 1) + 1) % 1) * 6;
  const i = Math.floor(o);
  const a = PALETTE[i];
  const b = PALETTE[Math.min(i + 1, 6)];
  const f = o - i;
  const band = 1 - Math.min(1.8 * Math.abs(1.15 * y + 0.35 * x), 1);
  const pull = 0.28 * band;
  for (let c = 0; c < 3; c++) {
    const blended = a[c] + (b[c] - a[c]) * f;
    out[at + c] = Math.min(blended + (PALETTE[2][c] - blended) * pull, 1);
  }
}

/** The unit icosahedron with every edge cut into `level` segments (level² triangles a face), as flat vertex triples. */
export function geodesicTriangles(level: number): Float32Array {
  const t = (1 + Math.sqrt(5)) / 2;
  const v = [
    [-1, t, 0], [1, t, 0], [-1, -t, 0], [1, -t, 0],
    [0, -1, t], [0, 1, t], [0, -1, -t], [0, 1, -t],
    [t, 0, -1], [t, 0, 1], [-t, 0, -1], [-t, 0, 1],
  ];
  const faces = [
    [0, 11, 5], [0, 5, 1], [0, 1, 7], [0, 7, 10], [0, 10, 11],
    [1, 5, 9], [5, 11, 4], [11, 10, 2], [10, 7, 6], [7, 1, 8],
    [3, 9, 4], [3, 4, 2], [3, 2, 6], [3, 6, 8], [3, 8, 9],
    [4, 9, 5], [2, 4, 11], [6, 2, 10], [8, 6, 7], [9, 8, 1],
  ];
  const out = new Float32Array(faces.length * level * level * 9);
  let w = 0;
  const put = (p: number[]) => {
    const len = Math.hypot(p[0], p[1], p[2]);
    out[w++] = p[0] / len;
    out[w++] = p[1] / len;
    out[w++] = p[2] / len;
  };
  for (const [ia, ib, ic] of faces) {
    const [a, b, c] = [v[ia], v[ib], v[ic]];
    // Grid point (i, j) of the face: a + (b − a)·i/level + (c − a)·j/level.
    const at = (i: number, j: number) => [0, 1, 2].map((k) => a[k] + ((b[k] - a[k]) * i) / level + ((c[k] - a[k]) * j) / level);
    for (let i = 0; i < level; i++) {
      for (let j = 0; j < level - i; j++) {
        put(at(i, j));
        put(at(i + 1, j));
        put(at(i, j + 1));
        if (j < level - i - 1) {
          put(at(i + 1, j));
          put(at(i + 1, j + 1));
          put(at(i, j + 1));
        }
      }
    }
  }
  return out;
}

export interface ParticleLayout {
  count: number;
  home: Float32Array;
  color: Float32Array;
  shade: Float32Array;
  seed: Float32Array;
  speedFactor: Float32Array;
}

const LIGHT = (() => {
  const l = Math.hypot(0.5, 0.85, 0.55);
  return [0.5 / l, 0.85 / l, 0.55 / l];
})();

/** Points spread evenly over a sphere of radius 0.5, every seventh inside the shell. */
export function sampleSpherePoints(requested: number, random: () => number = Math.random): ParticleLayout {
  const count = Math.max(Math.round(Number.isFinite(requested) ? requested : 0), 16);
  // Five segments an edge: 25 triangles a face, 500 in all.
  const tris = geodesicTriangles(5);
  const triCount = tris.length / 9;
  const sums = new Float64Array(triCount);
  let total = 0;
  for (let t = 0; t < triCount; t++) {
    const o = t * 9;
    const e1 = [tris[o + 3] - tris[o], tris[o + 4] - tris[o + 1], tris[o + 5] - tris[o + 2]];
    const e2 = [tris[o + 6] - tris[o], tris[o + 7] - tris[o + 1], tris[o + 8] - tris[o + 2]];
    const cx = e1[1] * e2[2] - e1[2] * e2[1];
    const cy = e1[2] * e2[0] - e1[0] * e2[2];
    const cz = e1[0] * e2[1] - e1[1] * e2[0];
    total += 0.5 * Math.hypot(cx, cy, cz);
    sums[t] = total;
  }
  const layout: ParticleLayout = {
    count,
    home: new Float32Array(count * 3),
    color: new Float32Array(count * 3),
    shade: new Float32Array(count),
    seed: new Float32Array(count),
    speedFactor: new Float32Array(count),
  };
  for (let i = 0; i < count; i++) {
    const r = random() * total;
    let lo = 0;
    let hi = triCount - 1;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (sums[mid] >= r) hi = mid;
      else lo = mid + 1;
    }
    let u = random();
    let v = random();
    if (u + v > 1) {
      u = 1 - u;
      v = 1 - v;
    }
    const w = 1 - u - v;
    const o = lo * 9;
    // The vertices lie on the unit sphere, so their normals are the vertices themselves.
    const px = tris[o] * w + tris[o + 3] * u + tris[o + 6] * v;
    const py = tris[o + 1] * w + tris[o + 4] * u + tris[o + 7] * v;
    const pz = tris[o + 2] * w + tris[o + 5] * u + tris[o + 8] * v;
    const nl = Math.hypot(px, py, pz) || 1;
    const factor = (i % 7 === 0 ? 0.62 + 0.3 * random() : 1) * 0.5;
    const hx = px * factor;
    const hy = py * factor;
    const hz = pz * factor;
    layout.home.set([hx, hy, hz], i * 3);
    const lambert = 0.5 * ((px * LIGHT[0] + py * LIGHT[1] + pz * LIGHT[2]) / nl) + 0.5;
    const y = 0.42 + 0.68 * Math.max(lambert, 0);
    layout.shade[i] = 0.62 + 0.38 * Math.min(Math.pow(y, 1 / 2.2), 1);
    particleColor(random(), hx, hy, hz, layout.color, i * 3);
    layout.seed[i] = random();
    layout.speedFactor[i] = 0.9 + 0.2 * layout.seed[i];
  }
  return layout;
}

/** The values the animation actually uses, eased toward the options. */
export interface EasedState {
  energy: number;
  orbitSpeed: number;
  spring: number;
  damping: number;
  swirl: number;
  drift: number;
  floatSpeed: number;
  autoRotateSpeed: number;
  rotationIntensity: number;
  glyphOpacity: number;
}

const EASED_KEYS = ["orbitSpeed", "spring", "damping", "swirl", "drift", "floatSpeed", "autoRotateSpeed", "rotationIntensity"] as const;

export const glyphOpacityFor = (energy: number) => (energy > 0.2 ? 0.96 : 0.62);

export function initialEased(options: SphereOptions): EasedState {
  return {
    energy: options.orbit,
    orbitSpeed: options.orbitSpeed,
    spring: options.spring,
    damping: options.damping,
    swirl: options.swirl,
    drift: options.drift,
    floatSpeed: options.floatSpeed,
    autoRotateSpeed: options.autoRotateSpeed,
    rotationIntensity: options.rotationIntensity,
    glyphOpacity: options.orbit > 0.2 ? 0.96 : 0.62,
  };
}

/**
 * One easing step: spinning up starts slowly and quickens as it closes in;
 * calming down and every other change run at 2.4 per second; under reduced
 * motion everything settles almost at once.
 */
export function easeToward(eased: EasedState, options: SphereOptions, dt: number, reducedMotion: boolean): void {
  if (dt <= 0) return;
  const gap = options.orbit - eased.energy;
  const rate = reducedMotion ? 18 : gap > 0.015 ? 0.85 + 2.15 * (1 - clamp(gap, 0, 1)) : 2.4;
  const k = 1 - Math.exp(-rate * dt);
  eased.energy += k * (options.orbit - eased.energy);
  for (const key of EASED_KEYS) eased[key] += k * (options[key] - eased[key]);
  eased.glyphOpacity += k * (glyphOpacityFor(eased.energy) - eased.glyphOpacity);
}

/** The pointer's pull for one step, in the cloud's own coordinates. */
export interface PointerForce {
  origin: [number, number, number];
  dir: [number, number, number];
  radius: number;
  push: number;
  shove: number;
  shoveDir: [number, number, number];
}

export interface Particles {
  count: number;
  home: Float32Array;
  pos: Float32Array;
  vel: Float32Array;
  speedFactor: Float32Array;
}

export interface PhysicsParams {
  spring: number;
  damping: number;
  swirl: number;
  energy: number;
  orbitSpeed: number;
  reducedMotion: boolean;
}

/** Moves every particle one step; answers the largest speed, so an idle cloud can stop drawing. */
export function stepParticles(p: Particles, params: PhysicsParams, force: PointerForce | null, dt: number): number {
  if (dt <= 0) return 0;
  const stiffness = 60 * Math.max(params.spring, 0.05);
  const decay = Math.exp(-(3 + 12 * clamp(params.damping, 0, 1)) * dt);
  const swirl = clamp(params.swirl, 0, 2);
  const e = params.reducedMotion ? 0 : clamp(params.energy, 0, 1);
  const omega = params.orbitSpeed * e;
  const springK = stiffness * (1 - 0.45 * e) * dt;
  const keep = (58 + 16 * e) * dt;
  const { home, pos, vel, speedFactor } = p;
  let cos = 1;
  let sin = 0;
  if (omega > 0) {
    cos = Math.cos(omega * dt);
    sin = Math.sin(omega * dt);
  }
  let fastest = 0;
  for (let i = 0; i < p.count; i++) {
    const o = i * 3;
    const hy = home[o + 1]; // the turn is about the vertical axis
    let hx = home[o], hz = home[o + 2];
    let x = pos[o], y = pos[o + 1], z = pos[o + 2];
    let vx = vel[o], vy = vel[o + 1], vz = vel[o + 2];
    if (omega > 0) {
      let t = hx * cos - hz * sin;
      hz = hx * sin + hz * cos;
      hx = t;
      t = x * cos - z * sin;
      z = x * sin + z * cos;
      x = t;
      t = vx * cos - vz * sin;
      vz = vx * sin + vz * cos;
      vx = t;
      // Each home runs up to 10 % ahead of or behind the cloud's turn.
      const extra = omega * (speedFactor[i] - 1) * dt;
      const c2 = Math.cos(extra);
      const s2 = Math.sin(extra);
      t = hx * c2 - hz * s2;
      hz = hx * s2 + hz * c2;
      hx = t;
    }
    if (force) {
      const rx = x - force.origin[0], ry = y - force.origin[1], rz = z - force.origin[2];
      const [dx, dy, dz] = force.dir;
      const along = Math.max(rx * dx + ry * dy + rz * dz, 0);
      const qx = rx - dx * along, qy = ry - dy * along, qz = rz - dz * along;
      const d2 = qx * qx + qy * qy + qz * qz;
      if (d2 < force.radius * force.radius) {
        const d = Math.sqrt(d2);
        const inv = 1 / Math.max(d, 1e-5);
        const nx = qx * inv, ny = qy * inv, nz = qz * inv;
        const fall = (1 - d / force.radius) ** 2 * dt;
        // Away from the ray, curled around it (dir × n), and along the pointer's motion.
        const cx = dy * nz - dz * ny, cy = dz * nx - dx * nz, cz = dx * ny - dy * nx;
        const pf = force.push * fall;
        const sf = force.shove * fall;
        vx += (nx + cx * swirl) * pf + force.shoveDir[0] * sf;
        vy += (ny + cy * swirl) * pf + force.shoveDir[1] * sf;
        vz += (nz + cz * swirl) * pf + force.shoveDir[2] * sf;
      }
    }
    if (e > 0) {
      const len = Math.hypot(x, y, z);
      if (len > 1e-6) {
        const k = ((Math.hypot(hx, hy, hz) - len) * keep) / len;
        vx += x * k;
        vy += y * k;
        vz += z * k;
      }
    }
    vx += (hx - x) * springK;
    vy += (hy - y) * springK;
    vz += (hz - z) * springK;
    vx *= decay;
    vy *= decay;
    vz *= decay;
    x += vx * dt;
    y += vy * dt;
    z += vz * dt;
    home[o] = hx; home[o + 1] = hy; home[o + 2] = hz;
    pos[o] = x; pos[o + 1] = y; pos[o + 2] = z;
    vel[o] = vx; vel[o + 1] = vy; vel[o + 2] = vz;
    const speed = Math.abs(vx) + Math.abs(vy) + Math.abs(vz);
    if (speed > fastest) fastest = speed;
  }
  return fastest;
}

/** The pointer's smoothed speed and direction, from its movements over the orbit box. */
export class PointerTracker {
  x = 0;
  y = 0;
  speed = 0;
  dirX = 1;
  dirY = 0;
  inside = false;
  private lastTime: number | null = null;

  move(x: number, y: number, timeMs: number): void {
    if (this.inside && this.lastTime !== null) {
      const dt = Math.max((timeMs - this.lastTime) / 1000, 0.001);
      const sx = x - this.x;
      const sy = y - this.y;
      const len = Math.hypot(sx, sy);
      const instant = len / dt;
      this.speed += 0.35 * (instant - this.speed);
      if (instant > 1) {
        this.dirX += 0.4 * (sx / len - this.dirX);
        this.dirY += 0.4 * (sy / len - this.dirY);
        const dl = Math.hypot(this.dirX, this.dirY) || 1;
        this.dirX /= dl;
        this.dirY /= dl;
      }
    }
    this.x = x;
    this.y = y;
    this.lastTime = timeMs;
    this.inside = true;
  }

  leave(): void {
    this.inside = false;
    this.speed = 0;
    this.lastTime = null;
  }

  decay(dt: number): void {
    this.speed *= Math.exp(-3 * dt);
  }
}

/** The push and the shove of a force record: a resting pointer still pushes; the shove is capped at 1,800 px/s. */
export function pointerStrengths(strength: number, smoothedSpeed: number): { push: number; shove: number } {
  return { push: 26 * strength, shove: Math.min(smoothedSpeed / 900, 2) * 14 * strength };
}
