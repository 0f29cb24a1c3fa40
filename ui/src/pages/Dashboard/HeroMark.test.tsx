import { render, waitFor } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { HeroMark } from "./HeroMark";

describe("HeroMark", () => {
  it("shows the still disc while the sphere loads and keeps it without WebGL 2", async () => {
    const getContext = vi.spyOn(HTMLCanvasElement.prototype, "getContext").mockReturnValue(null);
    const { container } = render(<HeroMark state="live" spinning switching={false} style="particle" />);
    const orbit = container.querySelector(".orbit.particle-orbit.spin");
    expect(orbit?.getAttribute("aria-hidden")).toBe("true");
    expect(orbit?.querySelector(".particle-sphere-fallback")).not.toBeNull();
    await waitFor(() => expect(getContext).toHaveBeenCalledWith("webgl2", expect.anything()));
    await waitFor(() => expect(container.querySelector(".particle-sphere-fallback")).not.toBeNull());
    expect(container.querySelector("canvas")).toBeNull();
    getContext.mockRestore();
  });

  it("draws the classic orbit's power glyph in the simple variant and a spinner while switching", () => {
    const simple = render(<HeroMark state="stopped" spinning={false} switching={false} style="classic" variant="simple" />);
    expect(simple.container.querySelector(".orbit.simple-orbit .orbit-glyph")?.textContent).toBe("⏻");
    const busy = render(<HeroMark state="switching" spinning switching style="classic" />);
    expect(busy.container.querySelector(".orbit.spin.pulse.switching .orbit-core-spinner")).not.toBeNull();
  });
});
