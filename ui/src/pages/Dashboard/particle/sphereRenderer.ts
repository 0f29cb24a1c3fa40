// The particle sphere on a WebGL 2 canvas: one point cloud with its own
// shaders and the brand glyph as a camera-facing sprite, a perspective camera,
// the floating motion, pointer stirring and a frame loop that sleeps while the
// canvas is off screen, the window hidden, or a reduced-motion cloud at rest.

import {
  PointerTracker,
  clamp,
  easeToward,
  glyphOpacityFor,
  initialEased,
  pointerStrengths,
  sampleSpherePoints,
  stepParticles,
  type PointerForce,
  type SphereOptions,
} from "./sphereModel";
import { lookAt, multiply, perspective, type Mat4 } from "./mat4";

export interface ParticleSphereHandle {
  setOptions: (options: Partial<SphereOptions>) => void;
  destroy: () => void;
}

const FOV = (52 * Math.PI) / 180;
const CAMERA_DISTANCE = 4.05;
const CAMERA_POS: [number, number, number] = (() => {
  const l = Math.hypot(0.15, 0.08, 1);
  return [(0.15 / l) * CAMERA_DISTANCE, (0.08 / l) * CAMERA_DISTANCE, (1 / l) * CAMERA_DISTANCE];
})();
const MAX_DT = 1 / 30;
const DEFAULT_ORBIT_SIZE = 168;
// Under reduced motion the cloud comes to rest; below this speed it is drawn no more.
const REST_SPEED = 1e-4;

const POINT_VS = `#version 300 es
precision highp float;
uniform mat4 uModelView;
uniform mat4 uProjection;
uniform float uTime, uDrift, uSize, uVariance, uDpr, uRefDist;
in vec3 position;
in vec3 aColor;
in float aShade;
in float aSeed;
out vec3 vColor;
void main() {
  float t = uTime + 39.0 * aSeed;
  vec3 p = position + uDrift * 0.005 * vec3(sin(1.7 * t + 61.0 * aSeed), cos(1.3 * t + 23.0 * aSeed), sin(2.3 * t + 47.0 * aSeed));
  vec4 mv = uModelView * vec4(p, 1.0);
  gl_Position = uProjection * mv;
  float jitter = 1.0 + uVariance * (fract(7.13 * aSeed) - 0.5) * 1.4;
  gl_PointSize = clamp(uSize * uDpr * jitter * uRefDist / max(-mv.z, 0.1), 0.0, 64.0);
  vColor = aColor * aShade;
}`;

const POINT_FS = `#version 300 es
precision highp float;
in vec3 vColor;
out vec4 outColor;
void main() {
  vec2 c = gl_PointCoord - 0.5;
  float a = 1.0 - smoothstep(0.16, 0.25, dot(c, c));
  if (a < 0.08) discard;
  outColor = vec4(vColor * a, a);
}`;

const SPRITE_VS = `#version 300 es
precision highp float;
uniform mat4 uProjection;
uniform vec3 uCenter;
uniform float uHalf;
in vec2 corner;
out vec2 vUv;
void main() {
  vUv = corner * 0.5 + 0.5;
  gl_Position = uProjection * vec4(uCenter + vec3(corner * uHalf, 0.0), 1.0);
}`;

const SPRITE_FS = `#version 300 es
precision highp float;
uniform sampler2D uTexture;
uniform vec3 uTint;
uniform float uOpacity;
in vec2 vUv;
out vec4 outColor;
void main() {
  vec4 tex = texture(uTexture, vec2(vUv.x, 1.0 - vUv.y));
  float a = tex.a * uOpacity;
  outColor = vec4(tex.rgb * uTint * a, a);
}`;

function compile(gl: WebGL2RenderingContext, vs: string, fs: string): WebGLProgram | null {
  const program = gl.createProgram();
  const shaders = [
    [gl.VERTEX_SHADER, vs],
    [gl.FRAGMENT_SHADER, fs],
  ] as const;
  for (const [type, source] of shaders) {
    const shader = gl.createShader(type);
    if (!shader) return null;
    gl.shaderSource(shader, source);
    gl.compileShader(shader);
    if (!gl.getShaderParameter(shader, gl.COMPILE_STATUS)) return null;
    gl.attachShader(program, shader);
    gl.deleteShader(shader);
  }
  gl.linkProgram(program);
  return gl.getProgramParameter(program, gl.LINK_STATUS) ? program : null;
}

function glyphPicture(): HTMLCanvasElement {
  const picture = document.createElement("canvas");
  picture.width = 256;
  picture.height = 256;
  const ctx = picture.getContext("2d");
  if (ctx) {
    ctx.font = '600 168px "Segoe UI Symbol", "Apple Symbols", "Noto Sans Symbols", sans-serif';
    ctx.textAlign = "center";
    ctx.textBaseline = "middle";
    ctx.fillStyle = "rgba(255, 255, 255, 0.28)";
    ctx.fillText("◈", 128, 134);
    ctx.fillStyle = "#ffffff";
    ctx.fillText("◈", 128, 134);
  }
  return picture;
}

/** Rotation x, then y, then z (applied to a vector in the order z, y, x), with a uniform scale. */
function groupMatrix(rx: number, ry: number, rz: number, s: number): Mat4 {
  const a = Math.cos(rx), b = Math.sin(rx);
  const c = Math.cos(ry), d = Math.sin(ry);
  const e = Math.cos(rz), f = Math.sin(rz);
  const ae = a * e, af = a * f, be = b * e, bf = b * f;
  // Column-major, as the shaders read it.
  return new Float32Array([
    c * e * s, (af + be * d) * s, (bf - ae * d) * s, 0,
    -c * f * s, (ae - bf * d) * s, (be + af * d) * s, 0,
    d * s, -b * c * s, a * c * s, 0,
    0, 0, 0, 1,
  ]);
}

function reducedMotionQuery(): MediaQueryList | null {
  return typeof window.matchMedia === "function" ? window.matchMedia("(prefers-reduced-motion: reduce)") : null;
}

export function createParticleSphere(canvas: HTMLCanvasElement, initial: SphereOptions): ParticleSphereHandle | null {
  let gl: WebGL2RenderingContext | null = null;
  try {
    gl = canvas.getContext("webgl2", { antialias: false, alpha: true, premultipliedAlpha: true, powerPreference: "high-performance" });
  } catch {
    gl = null;
  }
  if (!gl) return null;
  const pointProgram = compile(gl, POINT_VS, POINT_FS);
  const spriteProgram = compile(gl, SPRITE_VS, SPRITE_FS);
  if (!pointProgram || !spriteProgram) return null;

  let options: SphereOptions = { ...initial };
  const layout = sampleSpherePoints(options.count);
  const count = layout.count;
  const particles = {
    count,
    home: layout.home,
    pos: new Float32Array(layout.home),
    vel: new Float32Array(count * 3),
    speedFactor: layout.speedFactor,
  };
  const eased = initialEased(options);
  const pointer = new PointerTracker();
  const motionQuery = reducedMotionQuery();
  let reducedMotion = motionQuery?.matches ?? false;

  // ---- Buffers -------------------------------------------------------------
  const pointVao = gl.createVertexArray();
  gl.bindVertexArray(pointVao);
  const buffers: WebGLBuffer[] = [];
  const attribute = (name: string, data: Float32Array, size: number, usage: number) => {
    const buffer = gl!.createBuffer();
    buffers.push(buffer);
    gl!.bindBuffer(gl!.ARRAY_BUFFER, buffer);
    gl!.bufferData(gl!.ARRAY_BUFFER, data, usage);
    const at = gl!.getAttribLocation(pointProgram, name);
    if (at >= 0) {
      gl!.enableVertexAttribArray(at);
      gl!.vertexAttribPointer(at, size, gl!.FLOAT, false, 0, 0);
    }
    return buffer;
  };
  const positionBuffer = attribute("position", particles.pos, 3, gl.DYNAMIC_DRAW);
  attribute("aColor", layout.color, 3, gl.STATIC_DRAW);
  attribute("aShade", layout.shade, 1, gl.STATIC_DRAW);
  attribute("aSeed", layout.seed, 1, gl.STATIC_DRAW);

  const spriteVao = gl.createVertexArray();
  gl.bindVertexArray(spriteVao);
  const cornerBuffer = gl.createBuffer();
  buffers.push(cornerBuffer);
  gl.bindBuffer(gl.ARRAY_BUFFER, cornerBuffer);
  gl.bufferData(gl.ARRAY_BUFFER, new Float32Array([-1, -1, 1, -1, -1, 1, 1, 1]), gl.STATIC_DRAW);
  const cornerAt = gl.getAttribLocation(spriteProgram, "corner");
  gl.enableVertexAttribArray(cornerAt);
  gl.vertexAttribPointer(cornerAt, 2, gl.FLOAT, false, 0, 0);
  gl.bindVertexArray(null);

  const texture = gl.createTexture();
  gl.bindTexture(gl.TEXTURE_2D, texture);
  gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA, gl.RGBA, gl.UNSIGNED_BYTE, glyphPicture());
  gl.generateMipmap(gl.TEXTURE_2D);
  gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MIN_FILTER, gl.LINEAR_MIPMAP_LINEAR);

  const pointU = (name: string) => gl!.getUniformLocation(pointProgram, name);
  const spriteU = (name: string) => gl!.getUniformLocation(spriteProgram, name);
  const u = {
    modelView: pointU("uModelView"),
    projection: pointU("uProjection"),
    time: pointU("uTime"),
    drift: pointU("uDrift"),
    size: pointU("uSize"),
    variance: pointU("uVariance"),
    dpr: pointU("uDpr"),
    refDist: pointU("uRefDist"),
    sProjection: spriteU("uProjection"),
    sCenter: spriteU("uCenter"),
    sHalf: spriteU("uHalf"),
    sTint: spriteU("uTint"),
    sOpacity: spriteU("uOpacity"),
    sTexture: spriteU("uTexture"),
  };

  // ---- Camera, sizing ------------------------------------------------------
  const view = lookAt(CAMERA_POS, [0, 0, 0], [0, 1, 0]);
  let projection = perspective(FOV, 1, 0.1, 50);
  let pixelRatio = 1;
  let width = 1;
  let height = 1;
  let orbitSize = DEFAULT_ORBIT_SIZE;
  const orbitBox = canvas.closest(".orbit") as HTMLElement | null;
  const pointerHost: HTMLElement = orbitBox ?? canvas;

  const innerScale = () => {
    const m = Math.min(width, height);
    return m < 8 ? options.scale : (options.scale * orbitSize) / m;
  };

  const resize = () => {
    pixelRatio = Math.min(window.devicePixelRatio || 1, 2);
    width = Math.max(canvas.clientWidth, 1);
    height = Math.max(canvas.clientHeight, 1);
    canvas.width = Math.round(width * pixelRatio);
    canvas.height = Math.round(height * pixelRatio);
    projection = perspective(FOV, width / height, 0.1, 50);
    if (orbitBox) orbitSize = Math.max(Math.min(orbitBox.clientWidth, orbitBox.clientHeight), 1);
  };

  // ---- Motion state --------------------------------------------------------
  let time = Math.random() * 100;
  let floatPhase = Math.random() * 100;
  let turn = Math.random() * Math.PI * 2;
  let rotation: [number, number, number] = [0, 0, 0];
  let glyphBob = 0;
  let drift = reducedMotion ? 0 : Math.max(options.drift, 0);

  if (options.orbit > 0.75 && !reducedMotion) {
    const spin = Math.max(options.orbitSpeed, 0.2) * 0.32;
    for (let i = 0; i < count; i++) {
      particles.vel[i * 3] = -particles.pos[i * 3 + 2] * spin;
      particles.vel[i * 3 + 2] = particles.pos[i * 3] * spin;
    }
  }

  const modelMatrix = () => groupMatrix(rotation[0], rotation[1], rotation[2], innerScale());

  /** The pointer's ray and push, in the cloud's coordinates (model = rotation × scale). */
  const pointerForce = (model: Mat4): PointerForce | null => {
    if (!pointer.inside || reducedMotion || options.strength <= 0) return null;
    const rect = canvas.getBoundingClientRect();
    const host = pointerHost === canvas ? rect : pointerHost.getBoundingClientRect();
    const px = pointer.x + host.left - rect.left;
    const py = pointer.y + host.top - rect.top;
    const ndcX = (px / width) * 2 - 1;
    const ndcY = -((py / height) * 2 - 1);
    const tanHalf = Math.tan(FOV / 2);
    // The ray in view space, then in world space through the camera's axes.
    const vx = ndcX * tanHalf * (width / height);
    const vy = ndcY * tanHalf;
    const right = [view[0], view[4], view[8]];
    const up = [view[1], view[5], view[9]];
    const back = [view[2], view[6], view[10]];
    const world = [0, 1, 2].map((k) => right[k] * vx + up[k] * vy - back[k]);
    const s = innerScale();
    // Into the cloud: the model is rotation × scale and has no translation, so
    // its inverse is the rotation's transpose divided by the scale.
    const toCloud = (v: readonly number[]): [number, number, number] => {
      const r: [number, number, number] = [0, 0, 0];
      for (let i = 0; i < 3; i++) r[i] = (model[i * 4] * v[0] + model[i * 4 + 1] * v[1] + model[i * 4 + 2] * v[2]) / (s * s);
      return r;
    };
    const unit = (v: [number, number, number]): [number, number, number] => {
      const l = Math.hypot(v[0], v[1], v[2]) || 1;
      return [v[0] / l, v[1] / l, v[2] / l];
    };
    const unitsPerPixel = (2 * CAMERA_DISTANCE * tanHalf) / height;
    const { push, shove } = pointerStrengths(options.strength, pointer.speed);
    return {
      origin: toCloud(CAMERA_POS),
      dir: unit(toCloud(world)),
      radius: (Math.max(options.radius, 1) * unitsPerPixel) / s,
      push,
      shove,
      shoveDir: unit(toCloud([0, 1, 2].map((k) => right[k] * pointer.dirX - up[k] * pointer.dirY))),
    };
  };

  const applyImmediate = () => {
    gl!.useProgram(pointProgram);
    gl!.uniform1f(u.size, Math.max(options.size, 0.1));
    gl!.uniform1f(u.variance, clamp(options.sizeVariance, 0, 1));
    if (reducedMotion) drift = 0;
  };

  const render = () => {
    const g = gl!;
    g.viewport(0, 0, canvas.width, canvas.height);
    g.clearColor(0, 0, 0, 0);
    g.clear(g.COLOR_BUFFER_BIT | g.DEPTH_BUFFER_BIT);
    g.enable(g.BLEND);
    g.blendFunc(g.ONE, g.ONE_MINUS_SRC_ALPHA);
    g.enable(g.DEPTH_TEST);
    const model = modelMatrix();
    const modelView = multiply(view, model);

    g.useProgram(pointProgram);
    g.uniformMatrix4fv(u.modelView, false, modelView);
    g.uniformMatrix4fv(u.projection, false, projection);
    g.uniform1f(u.time, time);
    g.uniform1f(u.drift, drift);
    g.uniform1f(u.dpr, pixelRatio);
    g.uniform1f(u.refDist, CAMERA_DISTANCE);
    g.bindVertexArray(pointVao);
    g.bindBuffer(g.ARRAY_BUFFER, positionBuffer);
    g.bufferSubData(g.ARRAY_BUFFER, 0, particles.pos);
    g.depthMask(true);
    g.drawArrays(g.POINTS, 0, count);

    // The glyph: centred on the cloud, bobbing, facing the camera, shrinking with distance.
    const s = innerScale();
    const c = [0, glyphBob, 0, 1];
    const center = [0, 1, 2].map((row) => modelView[row] * c[0] + modelView[4 + row] * c[1] + modelView[8 + row] * c[2] + modelView[12 + row]);
    g.useProgram(spriteProgram);
    g.uniformMatrix4fv(u.sProjection, false, projection);
    g.uniform3f(u.sCenter, center[0], center[1], center[2]);
    g.uniform1f(u.sHalf, 0.33 * s * 0.5);
    g.uniform3f(u.sTint, 0xee / 255, 0xf1 / 255, 1);
    g.uniform1f(u.sOpacity, eased.glyphOpacity);
    g.activeTexture(g.TEXTURE0);
    g.bindTexture(g.TEXTURE_2D, texture);
    g.uniform1i(u.sTexture, 0);
    g.bindVertexArray(spriteVao);
    g.depthMask(false);
    g.drawArrays(g.TRIANGLE_STRIP, 0, 4);
    g.bindVertexArray(null);
  };

  // ---- Frame loop ----------------------------------------------------------
  let destroyed = false;
  let inView = true;
  let frame: number | null = null;
  let lastFrame: number | null = null;
  let resting = false;

  const step = (nowMs: number) => {
    frame = null;
    const dt = lastFrame === null ? 0 : Math.min((nowMs - lastFrame) / 1000, MAX_DT);
    lastFrame = nowMs;
    easeToward(eased, options, dt, reducedMotion);
    if (dt > 0) drift = reducedMotion ? 0 : eased.drift;
    if (!reducedMotion) {
      floatPhase += dt * eased.floatSpeed;
      turn += dt * eased.autoRotateSpeed * 0.18;
      const ri = eased.rotationIntensity;
      rotation = [
        (Math.cos(floatPhase / 4) / 8) * ri,
        turn + (Math.sin(floatPhase / 4) / 8) * ri,
        (Math.sin(floatPhase / 4) / 20) * ri,
      ];
      glyphBob = 0.03 * Math.sin(1.15 * floatPhase);
      time += dt;
    }
    pointer.decay(dt);
    const model = modelMatrix();
    const fastest = stepParticles(
      particles,
      {
        spring: eased.spring,
        damping: eased.damping,
        swirl: eased.swirl,
        energy: eased.energy,
        orbitSpeed: eased.orbitSpeed,
        reducedMotion,
      },
      pointerForce(model),
      dt,
    );
    render();
    // A still cloud under reduced motion is one picture: stop drawing it.
    resting =
      reducedMotion &&
      dt > 0 &&
      fastest < REST_SPEED &&
      Math.abs(options.orbit - eased.energy) < 1e-3 &&
      Math.abs(glyphOpacityFor(eased.energy) - eased.glyphOpacity) < 1e-3;
    schedule();
  };

  const schedule = () => {
    if (destroyed || resting || !inView || document.visibilityState === "hidden") {
      lastFrame = null;
      return;
    }
    if (frame === null) frame = requestAnimationFrame(step);
  };
  const wake = () => {
    resting = false;
    schedule();
  };

  // ---- Listeners -----------------------------------------------------------
  const onMove = (event: PointerEvent) => {
    const rect = pointerHost.getBoundingClientRect();
    pointer.move(event.clientX - rect.left, event.clientY - rect.top, event.timeStamp);
  };
  const onLeave = () => pointer.leave();
  pointerHost.addEventListener("pointermove", onMove, { passive: true });
  pointerHost.addEventListener("pointerleave", onLeave, { passive: true });
  pointerHost.addEventListener("pointercancel", onLeave, { passive: true });

  const onVisibility = () => schedule();
  document.addEventListener("visibilitychange", onVisibility);

  const resizeObserver = typeof ResizeObserver === "function" ? new ResizeObserver(() => {
    resize();
    if (!destroyed) render();
    wake();
  }) : null;
  resizeObserver?.observe(canvas);

  const intersection = typeof IntersectionObserver === "function" ? new IntersectionObserver((entries) => {
    const last = entries[entries.length - 1];
    if (last) inView = last.isIntersecting;
    schedule();
  }) : null;
  intersection?.observe(canvas);

  const onMotionChange = () => {
    reducedMotion = motionQuery?.matches ?? false;
    if (reducedMotion) rotation = [0, 0, 0];
    applyImmediate();
    wake();
  };
  motionQuery?.addEventListener("change", onMotionChange);

  resize();
  applyImmediate();
  schedule();

  return {
    setOptions(next) {
      if (destroyed) return;
      options = { ...options, ...next };
      applyImmediate();
      wake();
    },
    destroy() {
      if (destroyed) return;
      destroyed = true;
      if (frame !== null) cancelAnimationFrame(frame);
      frame = null;
      pointerHost.removeEventListener("pointermove", onMove);
      pointerHost.removeEventListener("pointerleave", onLeave);
      pointerHost.removeEventListener("pointercancel", onLeave);
      document.removeEventListener("visibilitychange", onVisibility);
      resizeObserver?.disconnect();
      intersection?.disconnect();
      motionQuery?.removeEventListener("change", onMotionChange);
      const g = gl!;
      for (const buffer of buffers) g.deleteBuffer(buffer);
      g.deleteVertexArray(pointVao);
      g.deleteVertexArray(spriteVao);
      g.deleteTexture(texture);
      g.deleteProgram(pointProgram);
      g.deleteProgram(spriteProgram);
      g.getExtension("WEBGL_lose_context")?.loseContext();
    },
  };
}
