import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { useFakeClock } from "../../test/fakeBridge";
import { computePageZoom, MODE_GEOMETRY, normalizeUiMode, parseSavedSize, recordedSize, wantedWindowSize } from "./geometry";
import { applyPageZoom, zoomChangedRecently } from "./zoom";

describe("UI mode", () => {
  it.each([
    [" Simple ", "simple"],
    ["pro", "pro"],
    ["compact", "pro"],
    [null, "pro"],
  ])("reads a stored %j as %s", (stored, mode) => {
    expect(normalizeUiMode(stored)).toBe(mode);
  });
});

describe("window sizes", () => {
  it("reads saved sizes forgivingly and raises them to the mode's minimum", () => {
    expect(parseSavedSize('{"width": 500, "height": 300}', "pro")).toEqual({ width: 960, height: 720 });
    expect(parseSavedSize('{"width": 400.6, "height": 600.2}', "simple")).toEqual({ width: 401, height: 600 });
    for (const bad of ["", "nonsense", '{"width":"1"}', '{"width":1e999,"height":1}', "null", '{"width":1}']) {
      expect(parseSavedSize(bad, "pro"), bad).toBeNull();
    }
  });

  it("opens at the saved size unless it does not fit the monitor", () => {
    const saved = { width: 1400, height: 900 };
    expect(wantedWindowSize("pro", saved, { width: 1920, height: 1080 })).toEqual(saved);
    expect(wantedWindowSize("pro", saved, { width: 1280, height: 1024 })).toEqual(MODE_GEOMETRY.pro.default);
    expect(wantedWindowSize("simple", null, null)).toEqual({ width: 420, height: 720 });
  });

  it("records logical sizes, not below the minimum", () => {
    expect(recordedSize("pro", { width: 2400, height: 1800 }, 2)).toEqual({ width: 1200, height: 900 });
    expect(recordedSize("simple", { width: 200, height: 200 }, 0)).toEqual({ width: 320, height: 480 });
  });
});

describe("page zoom", () => {
  it.each([
    [{ width: 1200, height: 900 }, "pro", 1.25, true],
    [{ width: 975, height: 730 }, "pro", 1, false],
    [{ width: 960, height: 720 }, "pro", 1, false],
    [{ width: 1100, height: 760 }, "pro", 1.06, true],
    [{ width: 1260, height: 1440 }, "simple", 2, true],
  ] as const)("a window of %o in %s mode zooms %d", (size, mode, zoom, scaled) => {
    expect(computePageZoom(size, MODE_GEOMETRY[mode].zoomReference)).toEqual({ zoom, scaled });
  });

  describe("applied to the root", () => {
    beforeEach(useFakeClock);
    afterEach(() => vi.useRealTimers());

    // A stand-in root: the test DOM does not know the zoom property.
    function fakeRoot() {
      const props = new Map<string, string>();
      const attrs = new Map<string, string>();
      return {
        offsetHeight: 0,
        style: {
          transition: "",
          getPropertyValue: (name: string) => props.get(name) ?? "",
          setProperty: (name: string, value: string) => props.set(name, value),
          removeProperty: (name: string) => props.delete(name),
        },
        getAttribute: (name: string) => attrs.get(name) ?? null,
        setAttribute: (name: string, value: string) => attrs.set(name, value),
        removeAttribute: (name: string) => attrs.delete(name),
        hasAttribute: (name: string) => attrs.has(name),
      } as unknown as HTMLElement;
    }

    it("marks the root, settles for 240 ms, then asks measuring components to lay out again", () => {
      const root = fakeRoot();
      const resizes = vi.fn();
      window.addEventListener("resize", resizes);
      applyPageZoom({ zoom: 1.25, scaled: true }, root);
      expect(root.style.getPropertyValue("zoom")).toBe("1.25");
      expect(root.style.getPropertyValue("--page-zoom")).toBe("1.25");
      expect(root.getAttribute("data-ui-scaled")).toBe("1");
      expect(zoomChangedRecently()).toBe(true);
      vi.advanceTimersByTime(239);
      expect(resizes).not.toHaveBeenCalled();
      vi.advanceTimersByTime(1);
      expect(resizes).toHaveBeenCalledTimes(1);
      expect(zoomChangedRecently()).toBe(false);

      applyPageZoom({ zoom: 1.25, scaled: true }, root);
      vi.advanceTimersByTime(500);
      expect(resizes).toHaveBeenCalledTimes(1);

      applyPageZoom({ zoom: 1, scaled: false }, root);
      expect(root.style.getPropertyValue("zoom")).toBe("");
      expect(root.style.getPropertyValue("--page-zoom")).toBe("");
      expect(root.hasAttribute("data-ui-scaled")).toBe(false);
      window.removeEventListener("resize", resizes);
    });
  });
});
