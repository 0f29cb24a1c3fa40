import { act, fireEvent, render, screen } from "@testing-library/react";
import { useRef, useState } from "react";
import { describe, expect, it, vi } from "vitest";
import { LocaleProvider } from "../i18n/LocaleProvider";
import { Dialog, type DialogProps } from "./Dialog";

type Options = Partial<Omit<DialogProps, "children" | "initialFocus">> & { focusField?: boolean };

/** An opener, and the dialog it opens (at once) with a text and a field inside. */
function Opened({ focusField = false, onClose, ...props }: Options) {
  const [open, setOpen] = useState(false);
  const field = useRef<HTMLInputElement | null>(null);
  const close = onClose ?? (() => setOpen(false));
  return (
    <LocaleProvider>
      <button type="button" onClick={() => setOpen(true)}>
        Opener
      </button>
      {open && (
        <Dialog className="test-modal" title="Title" onClose={close} initialFocus={focusField ? field : undefined} {...props}>
          <div className="modal-body">
            <p>Some text</p>
            <input ref={field} aria-label="Field" />
          </div>
        </Dialog>
      )}
    </LocaleProvider>
  );
}

/** Renders the opener and opens the dialog from it, focus on the opener as a click leaves it. */
function open(options: Options = {}) {
  const view = render(<Opened {...options} />);
  const opener = screen.getByRole("button", { name: "Opener" });
  act(() => opener.focus());
  fireEvent.click(opener);
  return { ...view, opener };
}

const dialog = () => screen.getByRole("dialog", { name: "Title" }) as HTMLDialogElement;
const closeButton = () => dialog().querySelector<HTMLButtonElement>(".modal-header .icon-btn")!;

describe("Dialog", () => {
  it("is shown modal and named by its title, with focus on itself or on the field it is given", () => {
    const { unmount } = open();
    expect(dialog().open).toBe(true);
    expect(dialog().tagName).toBe("DIALOG");
    expect(document.activeElement).toBe(dialog());
    unmount();
    open({ focusField: true });
    expect(document.activeElement).toBe(screen.getByRole("textbox", { name: "Field" }));
  });

  it("closes on Escape and on ×, and gives focus back to the opener", () => {
    const { opener } = open();
    fireEvent.keyDown(dialog(), { key: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(document.activeElement).toBe(opener);
    fireEvent.click(opener);
    fireEvent.click(closeButton());
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(document.activeElement).toBe(opener);
  });

  it("stays open on Escape when kept, and greys out × when asked", () => {
    const onClose = vi.fn();
    open({ onClose, keepOnEscape: true, closeDisabled: true });
    fireEvent.keyDown(dialog(), { key: "Escape" });
    expect(onClose).not.toHaveBeenCalled();
    expect(closeButton().disabled).toBe(true);
  });

  it("keeps the browser from closing it behind the page's back", () => {
    open();
    const cancel = new Event("cancel", { cancelable: true });
    act(() => void dialog().dispatchEvent(cancel));
    expect(cancel.defaultPrevented).toBe(true);
    expect(dialog().open).toBe(true);
  });

  // The box lies at 0,0 with no size in jsdom: any point right of it is on the backdrop.
  it.each([
    { what: "a press and release on the backdrop closes it", closeOnBackdrop: true, pressOnBackdrop: true, closes: true },
    { what: "a press inside let go on the backdrop (text selected past the edge) does not", closeOnBackdrop: true, pressOnBackdrop: false, closes: false },
    { what: "a dialog that keeps its backdrop clicks stays open", closeOnBackdrop: false, pressOnBackdrop: true, closes: false },
  ])("$what", ({ closeOnBackdrop, pressOnBackdrop, closes }) => {
    const onClose = vi.fn();
    open({ onClose, closeOnBackdrop });
    fireEvent.pointerDown(pressOnBackdrop ? dialog() : screen.getByText("Some text"), { clientX: 40, clientY: 40 });
    fireEvent.click(dialog(), { clientX: 40, clientY: 40 });
    expect(onClose).toHaveBeenCalledTimes(closes ? 1 : 0);
  });
});
