import { render } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { measureRows, rangeFor, useVirtualRange } from "./useVirtualRange";

const box = (top: number, height: number) => ({ top, bottom: top + height, height });

describe("the virtual range", () => {
  it("renders the visible rows with overscan and spacers for the rest", () => {
    // The container starts at 0 and is 35,000 px high; the scroller shows 700..1,400 of it.
    const rows = measureRows(box(-700, 35_000), box(0, 700), 35, 1000, 6);
    expect(rows).toEqual({ first: 14, end: 46 });
    expect(rangeFor(rows, 1000, 35, 1)).toEqual({ start: 14, end: 46, paddingTop: 490, paddingBottom: 33_390 });
  });

  it("counts whole rows of a grid and never ends past the last item", () => {
    const rows = measureRows(box(0, 400), box(0, 400), 100, 4, 6);
    expect(rows).toEqual({ first: 0, end: 4 });
    expect(rangeFor(rows, 10, 100, 3)).toEqual({ start: 0, end: 10, paddingTop: 0, paddingBottom: 0 });
  });

  it("clamps to a list that shrank below the window", () => {
    expect(rangeFor({ first: 40, end: 60 }, 30, 10, 1)).toEqual({ start: 30, end: 30, paddingTop: 300, paddingBottom: 0 });
  });

  it("renders a screenful, not every item, before the first measurement", () => {
    const seen: string[] = [];
    function List() {
      const range = useVirtualRange({ itemCount: 20_000, itemSize: 20, overscanRows: 6 });
      seen.push(`${range.start}-${range.end}`);
      return (
        <div className="main">
          <div ref={range.containerRef} />
        </div>
      );
    }
    render(<List />);
    const screen = Math.ceil(window.innerHeight / 20) + 6;
    expect(seen[0]).toBe(`0-${screen}`);
    expect(seen.every((r) => Number(r.split("-")[1]) <= screen)).toBe(true);
  });

  it("renders every item when switched off or without a scrolling ancestor", () => {
    function List({ enabled }: { enabled: boolean }) {
      const range = useVirtualRange({ itemCount: 500, itemSize: 20, enabled });
      return <div ref={range.containerRef} data-range={`${range.start}-${range.end}-${range.paddingTop}-${range.paddingBottom}`} />;
    }
    const { container, rerender } = render(<List enabled />);
    expect(container.firstElementChild?.getAttribute("data-range")).toBe("0-500-0-0");
    rerender(<List enabled={false} />);
    expect(container.firstElementChild?.getAttribute("data-range")).toBe("0-500-0-0");
  });
});
