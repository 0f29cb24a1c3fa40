import { act, fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { describe, expect, it } from "vitest";
import { menuTrigger, useMenuKeyboard } from "./useMenuKeyboard";

/** A ⋮ menu with a "Route ›" submenu, which opens and closes on its item's click. */
function Menu() {
  useMenuKeyboard();
  const [open, setOpen] = useState(false);
  const [sub, setSub] = useState(false);
  return (
    <div>
      <button type="button" {...menuTrigger(open)} onClick={() => setOpen(!open)}>
        ⋮
      </button>
      {open && (
        <div role="menu">
          <div>
            <button type="button" role="menuitem" aria-haspopup="menu" aria-expanded={sub} onClick={() => setSub(!sub)}>
              Route ›
            </button>
            {sub && (
              <div role="menu">
                <button type="button" role="menuitem">
                  Proxy
                </button>
                <button type="button" role="menuitem">
                  Direct
                </button>
              </div>
            )}
          </div>
          <button type="button" role="menuitem">
            Edit set
          </button>
        </div>
      )}
    </div>
  );
}

const key = (name: string) => fireEvent.keyDown(document.activeElement ?? document.body, { key: name });
const focused = () => document.activeElement?.textContent;

describe("the menu keys", () => {
  it("walk into a submenu on Right and back out on Left or Escape, the submenu closing", async () => {
    render(<Menu />);
    const trigger = screen.getByRole("button", { name: "⋮" });
    trigger.focus();
    await act(async () => {
      key("ArrowDown");
    });
    expect(focused()).toBe("Route ›");
    key("ArrowDown");
    expect(focused()).toBe("Edit set");
    key("Home");
    await act(async () => {
      key("ArrowRight");
    });
    expect(focused()).toBe("Proxy");
    key("End");
    expect(focused()).toBe("Direct");
    await act(async () => {
      key("ArrowLeft");
    });
    expect(focused()).toBe("Route ›");
    expect(screen.queryByRole("menuitem", { name: "Proxy" })).toBeNull();
    await act(async () => {
      key("Enter");
    });
    expect(focused()).toBe("Proxy");
    // Escape in the submenu closes only it: the outer menu stays open.
    await act(async () => {
      key("Escape");
    });
    expect(focused()).toBe("Route ›");
    expect(screen.queryByRole("menuitem", { name: "Proxy" })).toBeNull();
    expect(screen.getByRole("menuitem", { name: "Edit set" })).toBeTruthy();
  });
});
