// The smiley hero mark: a face on a canvas whose mouth springs between a
// smile (core running) and a frown, with a grin, blinks and breathing while
// live, and a colour that fades between states.
import type { HeroState } from "./dashboardModel";

type Rgba = [number, number, number, number];

const STIFFNESS = 170;
const DAMPING = 2 * 0.84 * Math.sqrt(STIFFNESS);
const LIVE_FADE = 0.42;
const COLOUR_FADE = 0.36;

const smoothstep = (u: number) => {
  const x = Math.min(1, Math.max(0, u));
  return x * x * (3 - 2 * x);
};
const tri = (x: number) => 1 - Math.abs((((x % 2) + 2) % 2) - 1);

/** #rgb, #rrggbb, rgb(…) and rgba(…); null for anything else. */
export function parseColour(text: string): Rgba | null {
  const t = text.trim();
  const hex = /^#([0-9a-f]{3}|[0-9a-f]{6})$/i.exec(t);
  if (hex) {
    const h = hex[1].length === 3 ? [...hex[1]].map((c) => c + c).join("") : hex[1];
    return [parseInt(h.slice(0, 2), 16), parseInt(h.slice(2, 4), 16), parseInt(h.slice(4, 6), 16), 1];
  }
  const fn = /^rgba?\((.*)\)$/i.exec(t);
  if (!fn) return null;
  const parts = fn[1].split(/[\s,/]+/).filter(Boolean).map(Number);
  if ((parts.length !== 3 && parts.length !== 4) || parts.some((p) => !Number.isFinite(p))) return null;
  return [parts[0], parts[1], parts[2], parts[3] ?? 1];
}

function targetColour(state: HeroState): Rgba {
  const day = document.documentElement.getAttribute("data-theme") === "day";
  if (state === "live") return day ? [52, 199, 89, 1] : [48, 209, 88, 1];
  if (state === "switching") return day ? [0, 122, 255, 1] : [10, 132, 255, 1];
  if (state === "error") return [214, 139, 88, 1];
  const text = getComputedStyle(document.documentElement).getPropertyValue("--text");
  return parseColour(text) ?? [255, 255, 255, 0.92];
}

const mouthTarget = (s: HeroState) => (s === "live" || s === "switching" ? 1 : -0.9);

function grinEnvelope(p: number): number {
  if (p < 0.22) return 0;
  if (p < 0.4) return smoothstep((p - 0.22) / 0.18);
  if (p < 0.5) return 1;
  if (p < 0.76) return 1 - smoothstep((p - 0.5) / 0.26);
  return 0;
}

function blinkFactor(t: number): number {
  const u = (((t / 4.4) % 1) - 0.68) / 0.085;
  if (u < 0 || u > 1) return 1;
  return u < 0.42 ? 1 - 0.92 * smoothstep(u / 0.42) : 0.08 + 0.92 * smoothstep((u - 0.42) / 0.58);
}

function roundedBar(ctx: CanvasRenderingContext2D, x: number, y0: number, y1: number, w: number) {
  const r = w / 2;
  ctx.moveTo(x - r, y0 + r);
  ctx.arc(x, y0 + r, r, Math.PI, 0);
  ctx.lineTo(x + r, y1 - r);
  ctx.arc(x, y1 - r, r, 0, Math.PI);
  ctx.closePath();
}

function drawFrame(ctx: CanvasRenderingContext2D) {
  // Four corner brackets, one unit thick, outer radius 2.5.
  const bracket = (cx: number, cy: number, sx: number, sy: number) => {
    ctx.save();
    ctx.translate(cx, cy);
    ctx.scale(sx, sy);
    ctx.moveTo(0, 5);
    ctx.lineTo(0, 2.5);
    ctx.arcTo(0, 0, 2.5, 0, 2.5);
    ctx.lineTo(5, 0);
    ctx.lineTo(5, 1);
    ctx.lineTo(2.5, 1);
    ctx.arcTo(1, 1, 1, 2.5, 1.5);
    ctx.lineTo(1, 5);
    ctx.closePath();
    ctx.restore();
  };
  bracket(3, 3, 1, 1);
  bracket(21, 3, -1, 1);
  bracket(3, 21, 1, -1);
  bracket(21, 21, -1, -1);
  // The nose: a bar that hooks left at its foot.
  ctx.moveTo(12, 8);
  ctx.lineTo(13, 8);
  ctx.lineTo(13, 12.5);
  ctx.quadraticCurveTo(13, 13.5, 12, 13.5);
  ctx.lineTo(11, 13.5);
  ctx.lineTo(11, 12.5);
  ctx.lineTo(12, 12.5);
  ctx.closePath();
}

function drawMouth(ctx: CanvasRenderingContext2D, curve: number, grin: number) {
  const y = (x: number, y0: number) =>
    16.05 + (y0 - 16.05) * curve + grin * (-0.04 + 0.4 * Math.min(((x - 12) / 3.9) ** 2, 1));
  const steps = 16;
  // Lower edge through (12, 18), upper edge through (12, 17), corners near 15.1–15.8.
  const lower = (x: number) => 15.8 + 2.2 * (1 - ((x - 12) / 3.9) ** 2);
  const upper = (x: number) => 15.1 + 1.9 * (1 - ((x - 12) / 3.9) ** 2);
  for (let i = 0; i <= steps; i++) {
    const x = 8.1 + (7.8 * i) / steps;
    if (i === 0) ctx.moveTo(x, y(x, lower(x)));
    else ctx.lineTo(x, y(x, lower(x)));
  }
  for (let i = steps; i >= 0; i--) {
    const x = 8.1 + (7.8 * i) / steps;
    ctx.lineTo(x, y(x, upper(x)));
  }
  ctx.closePath();
}

export interface FaceAnimator {
  setState(state: HeroState): void;
  destroy(): void;
}

export function createFaceAnimator(canvas: HTMLCanvasElement): FaceAnimator {
  const ctx = canvas.getContext("2d");
  const motion = window.matchMedia?.("(prefers-reduced-motion: reduce)");
  let reduced = motion?.matches ?? false;
  let state: HeroState = "stopped";
  let curve = mouthTarget(state);
  let velocity = 0;
  let t = 0;
  let last: number | null = null;
  let liveFrom = 0;
  let liveGoal = 0;
  let liveAt = -1;
  let level = 0;
  let colour: Rgba = targetColour(state);
  let fadeFrom: Rgba = colour;
  let fadeTo: Rgba = colour;
  let fadeAt = -1;
  let frame: number | null = null;
  let onScreen = true;
  let alive = true;

  const draw = () => {
    if (!ctx) return;
    const ratio = Math.min(window.devicePixelRatio || 1, 2);
    const w = Math.max(1, Math.round(canvas.clientWidth * ratio));
    const h = Math.max(1, Math.round(canvas.clientHeight * ratio));
    if (canvas.width !== w || canvas.height !== h) {
      canvas.width = w;
      canvas.height = h;
    }
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.clearRect(0, 0, w, h);
    const unit = Math.min(w, h) / 24;
    let scale = 1;
    if (!reduced && state === "switching") scale = 1 + 0.045 * tri(t / 0.9);
    else if (!reduced && state === "live") scale = 1 + 0.018 * tri(t / 2.4);
    ctx.translate(w / 2, h / 2);
    ctx.scale(unit * scale, unit * scale);
    ctx.translate(-12, -12);
    const [r, g, b, a] = colour;
    ctx.fillStyle = `rgba(${Math.round(r)}, ${Math.round(g)}, ${Math.round(b)}, ${Math.min(1, Math.max(0, a))})`;
    ctx.beginPath();
    drawFrame(ctx);
    ctx.fill();
    const blink = !reduced && state === "live" ? blinkFactor(t) : 1;
    ctx.beginPath();
    ctx.save();
    ctx.translate(0, 9);
    ctx.scale(1, blink);
    ctx.translate(0, -9);
    roundedBar(ctx, 8.5, 8, 10, 1);
    roundedBar(ctx, 16.5, 8, 10, 1);
    ctx.restore();
    ctx.fill();
    const grin = level * grinEnvelope((t / 6.4) % 1);
    const shown = state === "switching" && !reduced ? curve - 0.1 + ((scale - 1) / 0.045) * 0.22 : curve;
    ctx.beginPath();
    drawMouth(ctx, shown, grin);
    ctx.fill();
  };

  const step = (now: number) => {
    frame = null;
    const dt = last === null ? 0 : Math.min(0.05, Math.max(0, (now - last) / 1000));
    last = now;
    t += dt;
    const target = mouthTarget(state);
    velocity += (-STIFFNESS * (curve - target) - DAMPING * velocity) * dt;
    curve += velocity * dt;
    if (Math.abs(curve - target) < 0.001 && Math.abs(velocity) < 0.001) {
      curve = target;
      velocity = 0;
    }
    if (liveAt >= 0) level = liveFrom + (liveGoal - liveFrom) * smoothstep((t - liveAt) / LIVE_FADE);
    if (fadeAt >= 0) {
      const k = smoothstep((t - fadeAt) / COLOUR_FADE);
      colour = fadeFrom.map((v, i) => v + (fadeTo[i] - v) * k) as Rgba;
    }
    draw();
    schedule();
  };

  const schedule = () => {
    if (alive && onScreen && !reduced && frame === null) frame = requestAnimationFrame(step);
  };
  const halt = () => {
    if (frame !== null) cancelAnimationFrame(frame);
    frame = null;
    last = null;
  };

  const snap = () => {
    halt();
    curve = mouthTarget(state);
    velocity = 0;
    level = state === "live" ? 1 : 0;
    liveAt = -1;
    colour = targetColour(state);
    fadeAt = -1;
    draw();
  };

  const retarget = () => {
    if (reduced) return snap();
    fadeFrom = colour;
    fadeTo = targetColour(state);
    fadeAt = t;
    schedule();
  };

  const observer =
    typeof IntersectionObserver === "function"
      ? new IntersectionObserver((entries) => {
          onScreen = entries.some((e) => e.isIntersecting);
          if (onScreen) schedule();
          else halt();
        })
      : null;
  observer?.observe(canvas);
  const themeWatch = typeof MutationObserver === "function" ? new MutationObserver(retarget) : null;
  themeWatch?.observe(document.documentElement, { attributes: true, attributeFilter: ["style", "data-theme"] });
  const resize = typeof ResizeObserver === "function" ? new ResizeObserver(() => draw()) : null;
  resize?.observe(canvas);
  const onMotion = () => {
    reduced = motion?.matches ?? false;
    if (reduced) snap();
    else schedule();
  };
  motion?.addEventListener?.("change", onMotion);

  draw();
  schedule();

  return {
    setState(next) {
      if (next === state) return;
      const wasLive = state === "live";
      state = next;
      if (reduced) return snap();
      if (wasLive !== (next === "live")) {
        liveFrom = level;
        liveGoal = next === "live" ? 1 : 0;
        liveAt = t;
      }
      retarget();
    },
    destroy() {
      alive = false;
      halt();
      observer?.disconnect();
      themeWatch?.disconnect();
      resize?.disconnect();
      motion?.removeEventListener?.("change", onMotion);
    },
  };
}
