import { act, fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { useFakeClock } from "../test/fakeBridge";
import { GlassSwitch } from "./GlassSwitch";
import { GlassSwitchControl } from "./GlassSwitchControl";
import { SegmentedControl } from "./SegmentedControl";

beforeEach(useFakeClock);
afterEach(() => vi.useRealTimers());

const track = () => document.querySelector(".glass-switch-track")!;
const frames = () => act(() => vi.advanceTimersByTime(100));

function Owned({ ready, initial }: { ready: boolean; initial: boolean }) {
  const [on, setOn] = useState(initial);
  return (
    <>
      <GlassSwitchControl checked={on} onChange={setOn} ready={ready} title="Switch" />
      <button type="button" onClick={() => setOn((value) => !value)}>
        elsewhere
      </button>
    </>
  );
}

describe("switch animation", () => {
  it("snaps the loaded value and outside changes, and slides only the user's own flips", () => {
    const { rerender } = render(<Owned ready={false} initial={false} />);
    expect(track().classList.contains("no-anim")).toBe(true);
    rerender(<Owned ready initial={false} />);
    frames();
    expect(track().classList.contains("no-anim")).toBe(false);
    fireEvent.click(screen.getByRole("switch"));
    expect(track().className).toBe("glass-switch-track on");
    fireEvent.click(screen.getByRole("button", { name: "elsewhere" }));
    expect(track().classList.contains("no-anim")).toBe(true);
    expect(track().classList.contains("on")).toBe(false);
  });

  it("lets onClick stop the toggle by cancelling the default, but not by stopping propagation", () => {
    const onChange = vi.fn();
    const { rerender } = render(<GlassSwitchControl checked={false} onChange={onChange} onClick={(event) => event.preventDefault()} />);
    fireEvent.click(screen.getByRole("switch"));
    expect(onChange).not.toHaveBeenCalled();
    rerender(<GlassSwitchControl checked={false} onChange={onChange} onClick={(event) => event.stopPropagation()} />);
    fireEvent.click(screen.getByRole("switch"));
    expect(onChange).toHaveBeenCalledWith(true);
  });

  it("draws the capsule switch with its label and state", () => {
    const onChange = vi.fn();
    render(<GlassSwitch checked label="Auto-scroll" onChange={onChange} size="sm" />);
    const capsule = screen.getByRole("switch");
    expect(capsule.getAttribute("aria-checked")).toBe("true");
    expect(capsule.className).toContain("glass-switch-capsule on");
    expect(capsule.querySelector(".glass-switch-track.sm.on")).toBeTruthy();
    fireEvent.click(capsule);
    expect(onChange).toHaveBeenCalledWith(false);
  });
});

describe("SegmentedControl", () => {
  function Owned() {
    const [value, setValue] = useState<"a" | "b" | "c">("a");
    return (
      <>
        <SegmentedControl
          value={value}
          onChange={setValue}
          ariaLabel="Mode"
          disabledValues={["c"]}
          options={[
            { value: "a", label: "A" },
            { value: "b", label: "B" },
            { value: "c", label: "C" },
          ]}
        />
        <button type="button" onClick={() => setValue("a")}>
          poll
        </button>
      </>
    );
  }
  const indicator = () => document.querySelector<HTMLElement>(".glass-seg-indicator")!;

  it("slides to a clicked option and jumps to a value set by its owner", () => {
    render(<Owned />);
    expect(indicator().classList.contains("no-anim")).toBe(true);
    frames();
    fireEvent.click(screen.getByRole("button", { name: "B" }));
    expect(indicator().classList.contains("no-anim")).toBe(false);
    expect(indicator().style.transform).toBe("translateX(100%)");
    fireEvent.click(screen.getByRole("button", { name: "poll" }));
    expect(indicator().classList.contains("no-anim")).toBe(true);
    expect(indicator().style.transform).toBe("translateX(0%)");
    expect((screen.getByRole("button", { name: "C" }) as HTMLButtonElement).disabled).toBe(true);
    expect(screen.getByRole("group", { name: "Mode" }).style.getPropertyValue("--count")).toBe("3");
  });
});

describe("SegmentedControl's arrows", () => {
  function Pill({ arrows }: { arrows?: "move" | "choose" }) {
    const [value, setValue] = useState<"a" | "b" | "c">("a");
    return (
      <SegmentedControl
        value={value}
        onChange={setValue}
        arrows={arrows}
        disabledValues={["b"]}
        options={[
          { value: "a", label: "A" },
          { value: "b", label: "B" },
          { value: "c", label: "C" },
        ]}
      />
    );
  }

  it.each([
    ["move focus only", undefined, "true"],
    ["choose as they move, for tabs", "choose" as const, "false"],
  ])("%s, past a disabled button and round", (_, arrows, firstPressed) => {
    render(<Pill arrows={arrows} />);
    const button = (name: string) => screen.getByRole("button", { name });
    button("A").focus();
    fireEvent.keyDown(button("A"), { key: "ArrowRight" });
    expect(document.activeElement).toBe(button("C"));
    expect(button("A").getAttribute("aria-pressed")).toBe(firstPressed);
    fireEvent.keyDown(button("C"), { key: "ArrowRight" });
    expect(document.activeElement).toBe(button("A"));
    expect(button("A").getAttribute("aria-pressed")).toBe("true");
  });
});
