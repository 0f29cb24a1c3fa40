import { act, fireEvent, render } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { withFakeBridge, type FakeBridge } from "../../test/fakeBridge";

let bridge: FakeBridge;

beforeEach(async () => {
  bridge = await withFakeBridge();
  bridge.on("get_settings", () => ({ locale: "en" }));
  bridge.on("window/has_file_dialog", () => true);
});

async function openParseDialog() {
  const { AddConfigModal } = await import("./AddConfigModal");
  const { LocaleProvider } = await import("../../i18n/LocaleProvider");
  const onSubmit = vi.fn();
  render(
    <LocaleProvider>
      <AddConfigModal open busy={false} error={null} onDismissError={() => {}} initial={{ kind: "text", content: "kept" }} onClose={() => {}} onSubmit={onSubmit} />
    </LocaleProvider>,
  );
  const modeGroup = () => document.querySelectorAll(".config-add-modal .glass-seg")[1];
  fireEvent.click(modeGroup().querySelectorAll(".glass-seg-btn")[1]);
  const browse = document.querySelector<HTMLButtonElement>(".file-row .glass-btn")!;
  await vi.waitFor(() => expect(browse.disabled).toBe(false));
  await act(async () => fireEvent.click(browse));
  return {
    content: () => document.querySelector<HTMLTextAreaElement>(".config-add-modal textarea")!.value,
    path: () => document.querySelector<HTMLInputElement>(".file-row input[readonly]")?.value ?? null,
    error: () => document.querySelector(".config-add-modal .form-error")?.textContent ?? null,
    pasteMode: () => modeGroup().querySelectorAll(".glass-seg-btn")[0].getAttribute("aria-pressed") === "true",
  };
}

describe("choosing a file through the native dialog", () => {
  it.each([
    {
      what: "a picked file's text replaces the content and the form returns to pasting",
      picked: "/home/u/sub.txt",
      read: () => "trojan://pw@a.example:443#A",
      want: { content: "trojan://pw@a.example:443#A", path: null, error: null, pasteMode: true, reads: [{ path: "/home/u/sub.txt" }] },
    },
    {
      what: "a cancelled dialog changes nothing",
      picked: null,
      read: () => "never",
      want: { content: "kept", path: "", error: null, pasteMode: false, reads: [] },
    },
    {
      what: "a refused read shows its text and keeps the content",
      picked: "/home/u/huge.yaml",
      read: () => Promise.reject("file too large (max 8 MB)"),
      want: { content: "kept", path: "", error: "file too large (max 8 MB)", pasteMode: false, reads: [{ path: "/home/u/huge.yaml" }] },
    },
  ])("$what", async ({ picked, read, want }) => {
    bridge.on("window/open_file_dialog", () => picked);
    bridge.on("read_import_file", read);
    const dialog = await openParseDialog();
    await vi.waitFor(() => expect(bridge.commandCalls("window/open_file_dialog")).toHaveLength(1));
    await act(async () => {});
    expect({
      content: dialog.content(),
      path: dialog.path(),
      error: dialog.error(),
      pasteMode: dialog.pasteMode(),
      reads: bridge.commandCalls("read_import_file"),
    }).toEqual(want);
    const [{ filters }] = bridge.commandCalls("window/open_file_dialog") as Array<{ filters: Array<{ name: string; extensions: string[] }> }>;
    expect(filters.map((f) => f.name)).toEqual(["Config", "All"]);
  });
});
