// Text contrast as the eye meets it: each text's colour against the pixels
// drawn under it. axe leaves text over the glass backgrounds unjudged (it
// cannot tell what a blur or a gradient draws), so the page is photographed
// with every glyph hidden and each text's colour is set against the median
// of the pixels under its box, as WCAG AA asks: 4.5:1, or 3:1 for large text
// (24 px, or 18.66 px bold).

const HIDE = "[data-contrast-text] { -webkit-text-fill-color: transparent !important; text-shadow: none !important; -webkit-text-stroke: 0 !important; text-decoration-color: transparent !important; }";

/**
 * Marks every element that draws text of its own and describes the ones a
 * reader must read: visible, not covered, not a disabled control (inactive
 * controls are exempt) and holding a letter or a digit (glyph icons are not
 * text). Runs in the page.
 */
function markTexts() {
  for (const old of document.querySelectorAll("[data-contrast-text]")) old.removeAttribute("data-contrast-text");
  const parse = (color) => {
    const m = /rgba?\(([\d.]+),?\s*([\d.]+),?\s*([\d.]+)(?:\s*[,/]\s*([\d.]+%?))?\)/.exec(color);
    if (!m) return null;
    const alpha = m[4] === undefined ? 1 : m[4].endsWith("%") ? parseFloat(m[4]) / 100 : parseFloat(m[4]);
    return [Number(m[1]), Number(m[2]), Number(m[3]), alpha];
  };
  const byElement = new Map();
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    if (!node.textContent.trim() || !node.parentElement) continue;
    const el = node.parentElement;
    if (el.closest("script, style, noscript, svg, canvas")) continue;
    if (!byElement.has(el)) byElement.set(el, []);
    byElement.get(el).push(node);
  }
  const viewW = window.innerWidth;
  const viewH = window.innerHeight;
  const texts = [];
  for (const [el, nodes] of byElement) {
    el.setAttribute("data-contrast-text", "");
    const text = nodes.map((n) => n.textContent).join("").trim().replace(/\s+/g, " ");
    if (!/[\p{L}\p{N}]/u.test(text)) continue;
    if (el.closest(":disabled, [aria-disabled=true], [inert]")) continue;
    const style = getComputedStyle(el);
    if (style.visibility !== "visible" || style.backgroundClip === "text") continue;
    const fill = parse(style.webkitTextFillColor) ?? parse(style.color);
    if (!fill) continue;
    let opacity = 1;
    for (let at = el; at; at = at.parentElement) opacity *= Number(getComputedStyle(at).opacity);
    const alpha = fill[3] * opacity;
    if (alpha < 0.05) continue;
    // The box of the glyphs, cut to the viewport and to every ancestor that clips.
    let box = null;
    for (const n of nodes) {
      const range = document.createRange();
      range.selectNodeContents(n);
      for (const r of range.getClientRects()) {
        if (r.width < 1 || r.height < 1) continue;
        box = box
          ? { left: Math.min(box.left, r.left), top: Math.min(box.top, r.top), right: Math.max(box.right, r.right), bottom: Math.max(box.bottom, r.bottom) }
          : { left: r.left, top: r.top, right: r.right, bottom: r.bottom };
      }
    }
    if (!box) continue;
    const clip = (r) => {
      box = { left: Math.max(box.left, r.left), top: Math.max(box.top, r.top), right: Math.min(box.right, r.right), bottom: Math.min(box.bottom, r.bottom) };
    };
    clip({ left: 0, top: 0, right: viewW, bottom: viewH });
    for (let at = el.parentElement; at && at !== document.body; at = at.parentElement) {
      if (getComputedStyle(at).overflow !== "visible") clip(at.getBoundingClientRect());
    }
    if (box.right - box.left < 2 || box.bottom - box.top < 2) continue;
    // Covered by something else (a dialog's backdrop, a menu): not what the reader sees.
    const hit = document.elementFromPoint((box.left + box.right) / 2, (box.top + box.bottom) / 2);
    if (!hit || !(hit === el || el.contains(hit) || hit.contains(el))) continue;
    const size = parseFloat(style.fontSize) * (el.currentCSSZoom ?? 1);
    const bold = Number(style.fontWeight) >= 700;
    texts.push({
      text: text.slice(0, 60),
      where: `${el.tagName.toLowerCase()}${el.className && typeof el.className === "string" ? `.${el.className.trim().split(/\s+/).join(".")}` : ""}`,
      fill: [fill[0], fill[1], fill[2], alpha],
      size,
      large: size >= 24 || (bold && size >= 18.66),
      box,
    });
  }
  return texts;
}

/** Each text's contrast with the median of the screenshot's pixels under its box. Runs in the page. */
async function measure({ png, texts }) {
  const bytes = Uint8Array.from(atob(png), (c) => c.charCodeAt(0));
  const bitmap = await createImageBitmap(new Blob([bytes], { type: "image/png" }), { colorSpaceConversion: "none" });
  const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
  const context = canvas.getContext("2d", { willReadFrequently: true });
  context.drawImage(bitmap, 0, 0);
  const scale = bitmap.width / window.innerWidth;
  const pixels = context.getImageData(0, 0, bitmap.width, bitmap.height).data;
  const linear = (c) => {
    const s = c / 255;
    return s <= 0.04045 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
  };
  const luminance = ([r, g, b]) => 0.2126 * linear(r) + 0.7152 * linear(g) + 0.0722 * linear(b);
  return texts.map((t) => {
    const x0 = Math.max(0, Math.floor(t.box.left * scale));
    const x1 = Math.min(bitmap.width, Math.ceil(t.box.right * scale));
    const y0 = Math.max(0, Math.floor(t.box.top * scale));
    const y1 = Math.min(bitmap.height, Math.ceil(t.box.bottom * scale));
    const under = [];
    for (let y = y0; y < y1; y += 1) {
      for (let x = x0; x < x1; x += 1) {
        const i = (y * bitmap.width + x) * 4;
        const rgb = [pixels[i], pixels[i + 1], pixels[i + 2]];
        under.push({ rgb, lum: luminance(rgb) });
      }
    }
    under.sort((a, b) => a.lum - b.lum);
    const bg = under[Math.floor(under.length / 2)].rgb;
    const [r, g, b, a] = t.fill;
    const drawn = [r * a + bg[0] * (1 - a), g * a + bg[1] * (1 - a), b * a + bg[2] * (1 - a)];
    const [hi, lo] = [luminance(drawn), luminance(bg)].sort((p, q) => q - p);
    return { ...t, bg, drawn: drawn.map(Math.round), ratio: (hi + 0.05) / (lo + 0.05) };
  });
}

/**
 * The texts of the page, as drawn now, below the AA ratio for their size:
 * one line each, under `label`. One screenshot, taken with the text hidden.
 */
export async function contrastFaults(page, label) {
  const texts = await page.evaluate(markTexts);
  await page.evaluate((css) => {
    const sheet = new CSSStyleSheet();
    sheet.replaceSync(css);
    window.__contrastSheet = sheet;
    document.adoptedStyleSheets = [...document.adoptedStyleSheets, sheet];
  }, HIDE);
  let png;
  try {
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
    png = (await page.screenshot()).toString("base64");
  } finally {
    await page.evaluate(() => {
      document.adoptedStyleSheets = document.adoptedStyleSheets.filter((s) => s !== window.__contrastSheet);
    });
  }
  const measured = await page.evaluate(measure, { png, texts });
  const hex = (rgb) => `#${rgb.map((c) => Math.round(c).toString(16).padStart(2, "0")).join("")}`;
  return measured
    .filter((m) => m.ratio < (m.large ? 3 : 4.5))
    .map((m) => `${label}: "${m.text}" ${m.ratio.toFixed(2)}:1 at ${m.size.toFixed(1)} px (${m.where}, ${hex(m.drawn)} on ${hex(m.bg)})`);
}

/** How many texts the page would be judged on now (a check that the measure saw the page). */
export async function measuredTextCount(page) {
  return (await page.evaluate(markTexts)).length;
}

// Focus as the eye meets it: a control focused from the keyboard must change
// some pixel of what is drawn, in forced colours too, where a shadow or a
// fill is not drawn at all. Each kind of control (tag, role and classes) is
// judged once per sweep, on the first one in sight.

const FOCUS_PROBE = {
  focusable: "a[href], button, input, select, textarea, [tabindex]",
  ring: 8, // px around a box that its focus ring may take
};
// A pixel the eye sees change: its colours before and after stand 3:1
// apart, as a focus indicator should against what it replaces. Black to
// near-black, or a fill at 5 % over white, is no change.
export const SEEN_CHANGE = 3;

/**
 * Marks the first control of each kind not judged yet (`judged`: kinds) that
 * is focusable by Tab, enabled, in sight and not covered, with
 * data-focus-probe; answers their kinds and names. Runs in the page.
 */
function markFocusProbes({ judged, focusable }) {
  for (const old of document.querySelectorAll("[data-focus-probe]")) old.removeAttribute("data-focus-probe");
  const known = new Set(judged);
  const probes = [];
  for (const el of document.querySelectorAll(focusable)) {
    if (el.tabIndex < 0 || el.matches(":disabled, [aria-disabled=true], [inert] *")) continue;
    const kind = `${el.tagName.toLowerCase()}[${el.getAttribute("role") ?? ""}].${[...el.classList].filter((c) => !/^(active|on|open|selected|is-.*)$/.test(c)).sort().join(".")}`;
    if (known.has(kind)) continue;
    const box = el.getBoundingClientRect();
    if (box.width < 2 || box.height < 2 || box.left < 0 || box.top < 0 || box.right > innerWidth || box.bottom > innerHeight) continue;
    const hit = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
    if (!hit || !(hit === el || el.contains(hit))) continue;
    known.add(kind);
    el.setAttribute("data-focus-probe", String(probes.length));
    probes.push({ kind, name: (el.getAttribute("aria-label") ?? el.textContent ?? "").trim().slice(0, 40) });
  }
  return probes;
}

/**
 * The box to photograph for probe `index`, blurred: its own box and those of
 * the ancestors whose drawn style changes with its focus (a card that rings
 * the control inside it), each widened by the room a ring takes. Runs in the page.
 */
function focusProbeClip({ index, ring }) {
  const el = document.querySelector(`[data-focus-probe="${index}"]`);
  const chain = [];
  for (let at = el; at && at !== document.body && chain.length < 5; at = at.parentElement) chain.push(at);
  const drawn = (at) => {
    const s = getComputedStyle(at);
    return [s.outlineStyle, s.outlineWidth, s.outlineColor, s.boxShadow, s.borderColor, s.backgroundColor, s.color].join("|");
  };
  document.activeElement?.blur();
  const before = chain.map(drawn);
  el.focus({ focusVisible: true });
  const after = chain.map(drawn);
  document.activeElement?.blur();
  let left = Infinity;
  let top = Infinity;
  let right = -Infinity;
  let bottom = -Infinity;
  chain.forEach((at, i) => {
    if (i > 0 && before[i] === after[i]) return;
    const r = at.getBoundingClientRect();
    left = Math.min(left, r.left - ring);
    top = Math.min(top, r.top - ring);
    right = Math.max(right, r.right + ring);
    bottom = Math.max(bottom, r.bottom + ring);
  });
  left = Math.max(0, left);
  top = Math.max(0, top);
  return { x: left, y: top, width: Math.min(innerWidth, right) - left, height: Math.min(innerHeight, bottom) - top };
}

/** How many pixels of two PNG pictures of one size change by a contrast of `least` or more. Runs in the page. */
async function seenChanges({ first, second, least }) {
  const pixels = async (png) => {
    const bytes = Uint8Array.from(atob(png), (c) => c.charCodeAt(0));
    const bitmap = await createImageBitmap(new Blob([bytes], { type: "image/png" }), { colorSpaceConversion: "none" });
    const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
    const context = canvas.getContext("2d", { willReadFrequently: true });
    context.drawImage(bitmap, 0, 0);
    return context.getImageData(0, 0, bitmap.width, bitmap.height).data;
  };
  const linear = (c) => {
    const v = c / 255;
    return v <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
  };
  const luminance = (d, i) => 0.2126 * linear(d[i]) + 0.7152 * linear(d[i + 1]) + 0.0722 * linear(d[i + 2]);
  const [a, b] = [await pixels(first), await pixels(second)];
  if (a.length !== b.length) return a.length;
  let changed = 0;
  for (let i = 0; i < a.length; i += 4) {
    const [hi, lo] = [luminance(a, i), luminance(b, i)].sort((p, q) => q - p);
    if ((hi + 0.05) / (lo + 0.05) >= least) changed += 1;
  }
  return changed;
}

/** How many pixels of two screenshots of one size change by a contrast of `least` (3:1 unless given). */
export function changedPixels(page, first, second, least = SEEN_CHANGE) {
  return page.evaluate(seenChanges, { first: first.toString("base64"), second: second.toString("base64"), least });
}

/**
 * The controls of the page, as drawn now, whose keyboard focus changes no
 * pixel by a contrast of `least` (3:1 unless given): one line each, under
 * `label`. `judged` holds the kinds of control judged before (in other
 * views) and gains those judged here.
 */
export async function focusFaults(page, label, judged = new Set(), least = SEEN_CHANGE) {
  await page.mouse.move(0, 0);
  const probes = await page.evaluate(markFocusProbes, { judged: [...judged], focusable: FOCUS_PROBE.focusable });
  const faults = [];
  const shot = (clip) => page.screenshot({ clip, animations: "disabled", caret: "hide" });
  for (const [index, probe] of probes.entries()) {
    judged.add(probe.kind);
    const clip = await page.evaluate(focusProbeClip, { index, ring: FOCUS_PROBE.ring });
    if (clip.width < 1 || clip.height < 1) continue;
    const blurred = await shot(clip);
    await page.evaluate((i) => document.querySelector(`[data-focus-probe="${i}"]`)?.focus({ focusVisible: true }), index);
    const focused = await shot(clip);
    await page.evaluate(() => document.activeElement?.blur());
    if ((await changedPixels(page, blurred, focused, least)) === 0)
      faults.push(`${label}: focus on "${probe.name}" (${probe.kind}) changes no pixel by ${least}:1`);
  }
  await page.evaluate(() => {
    for (const old of document.querySelectorAll("[data-focus-probe]")) old.removeAttribute("data-focus-probe");
  });
  return faults;
}
