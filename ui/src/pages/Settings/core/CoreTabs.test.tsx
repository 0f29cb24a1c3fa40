import { act, fireEvent, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { AppSettings, CoreInfo } from "../../../api/types";
import { deferred, flushAsync, withFakeBridge, type FakeBridge } from "../../../test/fakeBridge";
import { mountSettingsPage } from "../../../test/mountSettingsPage";

let bridge: FakeBridge;

const info = (kind: string, over: Partial<CoreInfo> = {}): CoreInfo => ({
  kind,
  name: { singbox: "sing-box", xray: "Xray", mihomo: "mihomo" }[kind]!,
  installed: true,
  version: "v1.0.0",
  path: `/data/bin/${kind}`,
  platform: "linux-amd64",
  latest_version: null,
  update_available: false,
  source: "bundled",
  bundled_version: "v1.0.0",
  factory_version: "v1.13.18",
  ...over,
});

async function mount(settings: Partial<AppSettings>, tabName: string) {
  bridge.on("get_settings", () => ({ locale: "en", ...settings }));
  await mountSettingsPage();
  fireEvent.click(screen.getByRole("button", { name: tabName }));
  await act(() => flushAsync());
}

const card = (kind: string) => document.querySelector(`[data-core-kind="${kind}"]`)!;
const button = (within: Element, name: RegExp) =>
  [...within.querySelectorAll("button")].find((b) => name.test(b.textContent ?? "")) as HTMLButtonElement;

beforeEach(async () => {
  bridge = await withFakeBridge();
  bridge.on("get_proxy_status", () => ({ running: false }));
  bridge.on("get_app_install_path", () => "/opt/brevanto/brevanto");
  bridge.on("window/app_version", () => "1.0.47");
});
afterEach(() => {
  vi.restoreAllMocks();
});

describe("the version tab", { timeout: 30_000 }, () => {
  it("stays calm while the program lacks the core commands", async () => {
    await mount({}, "Version");
    expect(document.querySelector(".error-modal-text")!.textContent).toBe("command get_core_info not found");
    fireEvent.click(document.querySelector(".error-modal .modal-footer .glass-btn:last-child")!);
    expect(document.querySelector(".error-modal")).toBeNull();
    expect([...document.querySelectorAll(".kernel-name")].map((n) => n.textContent)).toEqual(["sing-box", "Xray", "mihomo"]);
    expect(button(card("singbox"), /Check/).disabled).toBe(true);
    // The quiet release check at entry fails without a dialog.
    expect(bridge.commandCalls("check_app_update")).toEqual([{ force: false }]);
    expect(document.querySelector(".app-bar-value")!.textContent).toBe("1.0.47");
  });

  it("marks the main core, a downloaded core and a found update", async () => {
    bridge.on("get_core_info", ({ kind }) =>
      kind === "xray"
        ? info("xray", { source: "downloaded", version: "v25.1.0", verified: false })
        : kind === "singbox"
          ? info("singbox", { source: "downloaded", verified: true })
          : info(kind as string),
    );
    bridge.on("check_core_update", () => ({ kind: "xray", latest_version: "v26.3.27", update_available: true }));
    await mount({ core_type: "singbox" }, "Version");
    expect(card("singbox").classList.contains("core-active")).toBe(true);
    expect(card("singbox").querySelector(".kernel-card-head .pill")).toBeNull();
    expect(card("xray").querySelector(".kernel-card-head .pill")!.textContent).toBe("installed");
    expect(card("mihomo").querySelector(".kernel-card-head .pill")!.textContent).toBe("bundled");
    expect(card("xray").querySelector(".kernel-version .pill")!.textContent).toBe("user");
    // An unchecked download says so beside its version; a checked one does not.
    expect(card("xray").querySelector(".kernel-version .kernel-unverified")!.textContent).toBe("not verified");
    expect(card("singbox").querySelector(".kernel-version .kernel-unverified")).toBeNull();

    fireEvent.click(button(card("xray"), /Check/));
    await act(() => flushAsync());
    expect(bridge.commandCalls("check_core_update")).toEqual([{ kind: "xray", localVersion: "v25.1.0", includePrerelease: false }]);
    expect(card("xray").querySelector(".kernel-card-meta")!.textContent).toContain("latest v26.3.27");
    expect(card("xray").querySelector(".kernel-card-meta .pill.warn")!.textContent).toBe("update");
  });

  it("restores an unshipped main core by downloading its factory version, then restarts it", async () => {
    bridge.on("get_core_info", ({ kind }) => info(kind as string, { bundled_version: null, source: "downloaded" }));
    bridge.on("get_proxy_status", () => ({ running: true }));
    bridge.on("download_core", ({ kind, tag }) => ({ kind, version: tag, path: "", asset_name: "", platform: "", bytes: 1 }));
    bridge.on("restart_proxy", () => ({ running: true }));
    const confirm = vi.spyOn(window, "confirm").mockReturnValueOnce(false).mockReturnValueOnce(true);
    await mount({ core_type: "singbox" }, "Version");

    fireEvent.click(button(card("singbox"), /Restore/));
    await act(() => flushAsync());
    expect(confirm.mock.calls[0][0]).toContain("factory version (v1.13.18)");
    expect(bridge.commandCalls("download_core")).toEqual([]);

    fireEvent.click(button(card("singbox"), /Restore/));
    await act(() => flushAsync());
    expect(bridge.commandCalls("download_core")).toEqual([{ kind: "singbox", tag: "v1.13.18" }]);
    expect(bridge.commandCalls("restart_proxy")).toHaveLength(1);
    expect(bridge.commandCalls("reset_core_to_bundled")).toEqual([]);
  });

  it("keeps a failed download's text in the dialog and in the download store", async () => {
    bridge.on("get_core_info", ({ kind }) => info(kind as string));
    bridge.on("download_core", () => {
      throw "download failed: proxy: timeout; mirror: 404";
    });
    await mount({}, "Version");
    fireEvent.click(button(card("mihomo"), /Install/));
    await act(() => flushAsync());
    expect(document.querySelector(".error-modal-text")!.textContent).toBe("download failed: proxy: timeout; mirror: 404");
    const { coreDownloadStore } = await import("../../../state/coreDownloadStore");
    expect(coreDownloadStore.get()).toMatchObject({ kind: "mihomo", error: "download failed: proxy: timeout; mirror: 404" });
    expect(button(card("singbox"), /Install/).disabled).toBe(true);
    fireEvent.click(document.querySelector(".error-modal .modal-footer .glass-btn:last-child")!);
    expect(coreDownloadStore.get()).toBeNull();
    expect(button(card("singbox"), /Install/).disabled).toBe(false);
  });
});

describe("a download's route line", { timeout: 30_000 }, () => {
  it("shows nothing until the program says how the download travels, then what it said", async () => {
    bridge.on("get_core_info", ({ kind }) => info(kind as string));
    bridge.on("get_proxy_status", () => ({ running: true, core_state: "running" }));
    const gate = deferred<unknown>();
    bridge.on("download_core", () => gate.promise);
    await mount({}, "Version");
    fireEvent.click(button(card("mihomo"), /Install/));
    await act(() => flushAsync());
    const route = () => card("mihomo").querySelector(".kernel-route")?.textContent ?? null;
    expect(route()).toBeNull();
    const { coreDownloadStore } = await import("../../../state/coreDownloadStore");
    act(() => coreDownloadStore.receive({ kind: "mihomo", stage: "downloading", downloaded: 1, via_proxy: false }));
    expect(route()).toBe("From the mirror, no proxy");
    act(() => coreDownloadStore.receive({ kind: "mihomo", stage: "downloading", downloaded: 2, via_proxy: true }));
    expect(route()).toBe("Through the download proxy");
    gate.resolve(null);
    await act(() => flushAsync());
  });
});

describe("a download that failed while the page was closed", { timeout: 30_000 }, () => {
  it("shows its error on the next visit, and closing it frees the cards", async () => {
    bridge.on("get_core_info", ({ kind }) => info(kind as string));
    const { coreDownloadStore } = await import("../../../state/coreDownloadStore");
    coreDownloadStore.begin("xray");
    coreDownloadStore.fail("xray", "download failed: mirror: 404");
    await mount({}, "Version");
    expect(document.querySelector(".error-modal-text")!.textContent).toBe("download failed: mirror: 404");
    expect(button(card("singbox"), /Install/).disabled).toBe(true);
    fireEvent.click(document.querySelector(".error-modal .modal-footer .glass-btn:last-child")!);
    expect(coreDownloadStore.get()).toBeNull();
    expect(button(card("singbox"), /Install/).disabled).toBe(false);
  });
});

describe("the cores tab", { timeout: 30_000 }, () => {
  it("locks multi-core mode under another main core", async () => {
    await mount({ core_type: "xray", multi_core_enabled: false }, "Cores");
    const multi = screen.getByRole("switch", { name: "Multi-core mode" }) as HTMLButtonElement;
    expect(multi.disabled).toBe(true);
    expect(screen.getByText(/requires the sing-box main core/)).toBeTruthy();
  });

  it("sends a changed sidecar port and resets one out of range", async () => {
    bridge.on("update_settings", (args) => ({ locale: "en", multi_core_enabled: true, sidecar_port: args.sidecarPort }));
    await mount({ core_type: "singbox", multi_core_enabled: true, protocol_cores: [{ protocol: "vmess", core: "xray" }] }, "Cores");
    expect(screen.getByText(/sidecar running|not running/).textContent).toBe("not running");
    const port = document.querySelector(".field-inline input") as HTMLInputElement;
    expect(port.value).toBe("20890");
    fireEvent.change(port, { target: { value: "70000" } });
    fireEvent.blur(port);
    expect(port.value).toBe("20890");
    fireEvent.change(port, { target: { value: "21000" } });
    fireEvent.blur(port);
    // Changes are gathered for 60 ms before they are sent.
    await act(() => new Promise((resolve) => setTimeout(resolve, 150)));
    expect(bridge.commandCalls("update_settings").map((args) => args.sidecarPort)).toEqual([21000]);
    expect(port.value).toBe("21000");
  });
});
