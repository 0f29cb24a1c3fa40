import { render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { deferred, useFakeClock } from "../test/fakeBridge";
import { useVisibleInterval } from "./useVisibleInterval";

let visibility: DocumentVisibilityState = "visible";

function setVisibility(next: DocumentVisibilityState) {
  visibility = next;
  document.dispatchEvent(new Event("visibilitychange"));
}

function Poller({ callback, interval, runWhenShown }: { callback: () => unknown; interval: number; runWhenShown?: boolean }) {
  useVisibleInterval(callback, interval, runWhenShown);
  return null;
}

beforeEach(() => {
  useFakeClock();
  visibility = "visible";
  vi.spyOn(document, "visibilityState", "get").mockImplementation(() => visibility);
});
afterEach(() => vi.useRealTimers());

describe("useVisibleInterval", () => {
  it("polls only while visible and runs once at once when shown again", () => {
    const callback = vi.fn();
    const { unmount } = render(<Poller callback={callback} interval={1000} />);
    vi.advanceTimersByTime(999);
    expect(callback).toHaveBeenCalledTimes(0);
    vi.advanceTimersByTime(1);
    expect(callback).toHaveBeenCalledTimes(1);
    setVisibility("hidden");
    vi.advanceTimersByTime(10_000);
    expect(callback).toHaveBeenCalledTimes(1);
    setVisibility("visible");
    expect(callback).toHaveBeenCalledTimes(2);
    vi.advanceTimersByTime(1000);
    expect(callback).toHaveBeenCalledTimes(3);
    unmount();
    vi.advanceTimersByTime(5000);
    expect(callback).toHaveBeenCalledTimes(3);
  });

  it("skips runs while the previous run's promise is pending and keeps polling after a failure", async () => {
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    const slow = deferred<void>();
    const callback = vi
      .fn()
      .mockReturnValueOnce(slow.promise)
      .mockImplementationOnce(() => Promise.reject("down"))
      .mockReturnValue(undefined);
    render(<Poller callback={callback} interval={100} />);
    await vi.advanceTimersByTimeAsync(350);
    expect(callback).toHaveBeenCalledTimes(1);
    slow.resolve();
    await vi.advanceTimersByTimeAsync(100);
    expect(callback).toHaveBeenCalledTimes(2);
    await vi.advanceTimersByTimeAsync(100);
    expect(callback).toHaveBeenCalledTimes(3);
    expect(errors).toHaveBeenCalledWith("visible interval callback failed", "down");
  });

  it("does not run at once on showing when asked not to, and never with no interval", () => {
    const callback = vi.fn();
    render(<Poller callback={callback} interval={1000} runWhenShown={false} />);
    render(<Poller callback={callback} interval={0} />);
    setVisibility("hidden");
    setVisibility("visible");
    expect(callback).not.toHaveBeenCalled();
  });
});
