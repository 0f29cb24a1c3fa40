import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { useFakeClock } from "../test/fakeBridge";
import { installFastTooltip } from "./fastTooltip";

const tip = () => document.getElementById("brevanto-fast-tip")!;
const over = (target: Element) => target.dispatchEvent(new MouseEvent("pointerover", { bubbles: true, clientX: 50, clientY: 80 }));

beforeEach(useFakeClock);
afterEach(() => vi.useRealTimers());

describe("the fast tooltip", () => {
  it("takes over titles set later and shows node tooltips sooner than others", async () => {
    installFastTooltip();
    installFastTooltip();
    expect(document.querySelectorAll("#brevanto-fast-tip")).toHaveLength(1);

    const button = document.createElement("button");
    const row = document.createElement("div");
    row.setAttribute("data-tip-kind", "node");
    row.title = "<b>HK 01</b>\nvless";
    document.body.append(button, row);
    button.setAttribute("title", "Restart core");
    await Promise.resolve();
    expect(button.hasAttribute("title")).toBe(false);
    expect(button.getAttribute("data-fast-tip")).toBe("Restart core");

    over(row);
    vi.advanceTimersByTime(119);
    expect(tip().style.visibility).toBe("hidden");
    vi.advanceTimersByTime(1);
    expect(tip().style.visibility).toBe("visible");
    expect(tip().textContent).toBe("<b>HK 01</b>\nvless");
    expect(tip().children).toHaveLength(0);

    over(button);
    expect(tip().style.visibility).toBe("hidden");
    vi.advanceTimersByTime(399);
    expect(tip().style.visibility).toBe("hidden");
    vi.advanceTimersByTime(1);
    expect(tip().textContent).toBe("Restart core");

    document.dispatchEvent(new MouseEvent("pointerdown", { bubbles: true }));
    expect(tip().style.visibility).toBe("hidden");
    button.remove();
    row.remove();
  });
});
