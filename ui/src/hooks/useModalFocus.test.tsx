import { act, fireEvent, render } from "@testing-library/react";
import { useRef, useState } from "react";
import { describe, expect, it } from "vitest";
import { useModalFocus } from "./useModalFocus";

function Dialog({ label, onClose, children }: { label: string; onClose: () => void; children?: React.ReactNode }) {
  const root = useRef<HTMLDivElement | null>(null);
  useModalFocus(root, onClose);
  return (
    <div ref={root} role="dialog" aria-label={label} tabIndex={-1}>
      <button type="button" onClick={onClose}>
        Close {label}
      </button>
      {children}
    </div>
  );
}

/** A ⋮ button whose menu item opens a dialog, the menu closing as it does (or before, when `later`). */
function MenuOpener({ later = false }: { later?: boolean }) {
  const [menu, setMenu] = useState(false);
  const [dialog, setDialog] = useState(false);
  return (
    <>
      <div className="row-menu">
        <button type="button" aria-label="Actions" onClick={() => setMenu(!menu)}>
          ⋮
        </button>
        {menu && (
          <div role="menu">
            <button
              type="button"
              role="menuitem"
              onClick={() => {
                setMenu(false);
                if (later) setTimeout(() => setDialog(true), 0);
                else setDialog(true);
              }}
            >
              Edit
            </button>
          </div>
        )}
      </div>
      {dialog && <Dialog label="edit" onClose={() => setDialog(false)} />}
    </>
  );
}

/** A form dialog whose button gives way to a busy mark, then fails into an error dialog over it. */
function FailingForm({ failure }: { failure: Promise<void> }) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState(false);
  return (
    <Dialog label="add" onClose={() => undefined}>
      {busy ? (
        <span>Adding…</span>
      ) : (
        <button
          type="button"
          onClick={() => {
            setBusy(true);
            void failure.then(() => {
              setBusy(false);
              setError(true);
            });
          }}
        >
          Add
        </button>
      )}
      {error && <Dialog label="error" onClose={() => setError(false)} />}
    </Dialog>
  );
}

describe("focus after a dialog closes", () => {
  it("goes back to the ⋮ button of the menu that opened the dialog", () => {
    const { getByRole } = render(<MenuOpener />);
    const trigger = getByRole("button", { name: "Actions" });
    fireEvent.click(trigger);
    const item = getByRole("menuitem", { name: "Edit" });
    act(() => item.focus());
    fireEvent.click(item);
    const dialog = getByRole("dialog", { name: "edit" });
    expect(dialog.contains(document.activeElement)).toBe(true);
    fireEvent.keyDown(document, { key: "Escape" });
    expect(document.activeElement).toBe(trigger);
  });

  it("also when the menu went before the dialog opened", async () => {
    const { getByRole, findByRole } = render(<MenuOpener later />);
    const trigger = getByRole("button", { name: "Actions" });
    fireEvent.click(trigger);
    act(() => getByRole("menuitem", { name: "Edit" }).focus());
    // The menu item leaves, focus falls to the body, then the dialog opens.
    fireEvent.click(getByRole("menuitem", { name: "Edit" }));
    expect(document.activeElement).toBe(document.body);
    await findByRole("dialog", { name: "edit" });
    fireEvent.click(getByRole("button", { name: "Close edit" }));
    expect(document.activeElement).toBe(trigger);
  });

  it("goes back into the dialog under an error dialog", async () => {
    let fail!: () => void;
    const failure = new Promise<void>((resolve) => (fail = resolve));
    const { getByRole, findByRole } = render(<FailingForm failure={failure} />);
    const add = getByRole("button", { name: "Add" });
    act(() => add.focus());
    fireEvent.click(add);
    expect(document.activeElement).toBe(document.body);
    await act(async () => fail());
    const error = await findByRole("dialog", { name: "error" });
    expect(error.contains(document.activeElement)).toBe(true);
    fireEvent.click(getByRole("button", { name: "Close error" }));
    expect(getByRole("dialog", { name: "add" }).contains(document.activeElement)).toBe(true);
  });
  it("goes back to the opener when a dialog took another's place while focus was in it", () => {
    function Replacing() {
      const [shown, setShown] = useState<"none" | "first" | "second">("none");
      return (
        <>
          <button type="button" onClick={() => setShown("first")}>
            Start
          </button>
          {shown === "first" && (
            <Dialog label="first" onClose={() => setShown("none")}>
              <button type="button" onClick={() => setShown("second")}>
                Replace
              </button>
            </Dialog>
          )}
          {shown === "second" && <Dialog label="second" onClose={() => setShown("none")} />}
        </>
      );
    }
    const { getByRole } = render(<Replacing />);
    const start = getByRole("button", { name: "Start" });
    act(() => start.focus());
    fireEvent.click(start);
    act(() => getByRole("button", { name: "Replace" }).focus());
    fireEvent.click(getByRole("button", { name: "Replace" }));
    fireEvent.click(getByRole("button", { name: "Close second" }));
    expect(document.activeElement).toBe(start);
  });
});
