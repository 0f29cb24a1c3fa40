import { render } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { useFitText } from "./useFitText";

/** A heading whose text is 10 px wide per pixel of font size, in a box of `box` px; 20 px by default. */
function Heading({ text, box }: { text: string; box: number }) {
  const ref = useFitText<HTMLHeadingElement>(text);
  return (
    <h2
      ref={(el) => {
        ref.current = el;
        if (!el) return;
        Object.defineProperty(el, "clientWidth", { configurable: true, get: () => box });
        Object.defineProperty(el, "scrollWidth", { configurable: true, get: () => parseFloat(el.style.fontSize || "20") * 10 });
      }}
    >
      {text}
    </h2>
  );
}

afterEach(() => vi.restoreAllMocks());

describe("useFitText", () => {
  it.each([
    [150, "15px"], // shrinks until the text fits
    [300, ""], // fits already: no inline size
    [10, "12px"], // never below 12 px
  ])("in a %i px box the font is %j", (box, size) => {
    vi.spyOn(window, "getComputedStyle").mockReturnValue({ fontSize: "20px" } as CSSStyleDeclaration);
    const { container } = render(<Heading text="A long node name" box={box} />);
    expect(container.querySelector("h2")!.style.fontSize).toBe(size);
  });
});
