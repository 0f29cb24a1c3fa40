import { fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { useFakeClock } from "../test/fakeBridge";
import { estimatedPopHeight, opensUpward, shownLabel, SolidSelect } from "./SolidSelect";

const options = [
  { value: "", label: "Any" },
  { value: "a", label: "Alpha" },
  { value: "b", label: "Beta", disabled: true },
];

beforeEach(useFakeClock);
afterEach(() => vi.useRealTimers());

describe("SolidSelect", () => {
  it("shows the chosen label, else the raw value, else the placeholder", () => {
    expect(shownLabel("a", options, "—")).toBe("Alpha");
    expect(shownLabel("zz", options.slice(1), "—")).toBe("zz");
    expect(shownLabel("", options.slice(1), "—")).toBe("—");
    expect(shownLabel("", options.slice(1), "pick one")).toBe("pick one");
    expect(estimatedPopHeight(10)).toBe(230);
    expect(estimatedPopHeight(2)).toBe(80);
  });

  it("names a labelled trigger by its label and the value it shows", () => {
    const { rerender } = render(<SolidSelect value="a" options={options} onChange={() => {}} aria-label="Route" />);
    expect(screen.getByRole("button", { name: "Route Alpha" })).toBeTruthy();
    rerender(<SolidSelect value="" options={options} onChange={() => {}} aria-label="Route" />);
    expect(screen.getByRole("button", { name: "Route Any" })).toBeTruthy();
  });

  it("chooses on the press, closes, and ignores the trigger for 300 ms", () => {
    const onChange = vi.fn();
    render(<SolidSelect value="" options={options} onChange={onChange} />);
    const trigger = screen.getByRole("button", { name: "Any" });
    fireEvent.click(trigger);
    fireEvent.pointerDown(screen.getByRole("option", { name: "Alpha" }));
    expect(onChange).toHaveBeenCalledWith("a");
    expect(screen.queryByRole("listbox")).toBeNull();
    fireEvent.click(trigger);
    expect(screen.queryByRole("listbox")).toBeNull();
    vi.advanceTimersByTime(300);
    fireEvent.click(trigger);
    expect(screen.getByRole("listbox")).toBeTruthy();
    fireEvent.pointerDown(screen.getByRole("option", { name: "Beta" }));
    expect(onChange).toHaveBeenCalledTimes(1);
  });

  it("closes on Escape or a press outside without choosing", () => {
    const onChange = vi.fn();
    render(<SolidSelect value="a" options={options} onChange={onChange} />);
    const trigger = screen.getByRole("button", { name: "Alpha" });
    fireEvent.keyDown(trigger, { key: "ArrowDown" });
    expect(screen.getByRole("listbox")).toBeTruthy();
    fireEvent.keyDown(document, { key: "Escape" });
    expect(screen.queryByRole("listbox")).toBeNull();
    fireEvent.click(trigger);
    fireEvent.pointerDown(document.body);
    expect(screen.queryByRole("listbox")).toBeNull();
    expect(onChange).not.toHaveBeenCalled();
  });

  it("keeps clicks inside it from reaching an enclosing row", () => {
    const rowClick = vi.fn();
    render(
      <div onClick={rowClick}>
        <SolidSelect value="a" options={options} onChange={() => {}} />
      </div>,
    );
    fireEvent.click(screen.getByRole("button", { name: "Alpha" }));
    expect(rowClick).not.toHaveBeenCalled();
  });

  it("bounds the list form to 3..12 rows and names the chosen option", () => {
    const { container, rerender } = render(<SolidSelect list listSize={20} value="a" options={options} onChange={() => {}} />);
    const list = container.querySelector<HTMLElement>(".solid-select-list")!;
    expect(list.style.maxHeight).toBe("calc(25.2rem)");
    expect(list.getAttribute("aria-activedescendant")).toBe(screen.getByRole("option", { name: "Alpha" }).id);
    rerender(<SolidSelect list listSize={1} value="" options={options} onChange={() => {}} />);
    expect(container.querySelector<HTMLElement>(".solid-select-list")!.style.maxHeight).toBe("calc(6.3rem)");
    expect(container.querySelector(".solid-select-list")!.hasAttribute("aria-activedescendant")).toBe(false);
  });

  it("opens upward near the bottom of a clipping panel when there is more room above", () => {
    const panel = document.createElement("div");
    panel.style.overflow = "auto";
    const control = document.createElement("div");
    panel.appendChild(control);
    document.body.appendChild(panel);
    const rect = (top: number, bottom: number) => ({ top, bottom }) as DOMRect;
    vi.spyOn(panel, "getBoundingClientRect").mockReturnValue(rect(100, 600));
    const controlRect = vi.spyOn(control, "getBoundingClientRect");
    controlRect.mockReturnValue(rect(540, 578));
    expect(opensUpward(control, 10)).toBe(true);
    controlRect.mockReturnValue(rect(120, 158));
    expect(opensUpward(control, 10)).toBe(false);
    panel.remove();
  });
  it("opened from the keys, takes focus on the chosen option, walks by the arrows and chooses with Enter", () => {
    const onChange = vi.fn();
    const more = [...options, { value: "c", label: "Gamma" }];
    render(<SolidSelect value="a" options={more} onChange={onChange} />);
    const trigger = screen.getByRole("button", { name: "Alpha" });
    trigger.focus();
    fireEvent.keyDown(trigger, { key: "ArrowDown" });
    expect(document.activeElement).toBe(screen.getByRole("option", { name: "Alpha" }));
    // Past the disabled Beta; Left and Right stay in the list.
    fireEvent.keyDown(document.activeElement!, { key: "ArrowDown" });
    expect(document.activeElement).toBe(screen.getByRole("option", { name: "Gamma" }));
    const right = fireEvent.keyDown(document.activeElement!, { key: "ArrowRight" });
    expect(right).toBe(false);
    fireEvent.keyDown(document.activeElement!, { key: "Home" });
    expect(document.activeElement).toBe(screen.getByRole("option", { name: "Any" }));
    fireEvent.keyDown(document.activeElement!, { key: "End" });
    fireEvent.click(document.activeElement!, { detail: 0 });
    expect(onChange).toHaveBeenCalledWith("c");
    expect(screen.queryByRole("listbox")).toBeNull();
    expect(document.activeElement).toBe(trigger);
  });
});
