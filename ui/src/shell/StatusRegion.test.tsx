import { act, render } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { announce } from "../lib/announce";
import { StatusRegion } from "./StatusRegion";

describe("StatusRegion", () => {
  it("is a polite status region from the start, and says the same words again as new text", () => {
    const { container } = render(<StatusRegion />);
    const region = container.querySelector("[role=status]")!;
    expect(region.getAttribute("aria-live")).toBe("polite");
    act(() => announce("Core started"));
    const first = region.firstChild;
    expect(region.textContent).toBe("Core started");
    act(() => announce("Core started"));
    expect(region.textContent).toBe("Core started");
    expect(region.firstChild).not.toBe(first);
    act(() => announce(""));
    expect(region.textContent).toBe("Core started");
  });
});
