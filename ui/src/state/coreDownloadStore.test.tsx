import { act, render, screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { CoreDownloadToast } from "../components/CoreDownloadToast";
import { LocaleProvider } from "../i18n/LocaleProvider";
import { latestAnnouncement } from "../lib/announce";
import { coreDownloadStore, createCoreDownloadStore } from "./coreDownloadStore";

describe("the core download state", () => {
  it("drops a progress without a kind until a download began, then files it under that kind", () => {
    const store = createCoreDownloadStore();
    const seen: Array<string | null> = [];
    store.subscribe((state) => seen.push(state ? `${state.kind}:${state.progress?.stage}` : null));
    store.receive({ stage: "downloading", downloaded: 1 });
    expect(store.get()).toBeNull();
    store.begin("xray", "v26.3.27");
    store.receive({ stage: "downloading", downloaded: 10, total: 100, percent: 10 });
    store.fail("xray", "mirror: 404");
    expect(store.get()).toMatchObject({ kind: "xray", error: "mirror: 404", progress: { percent: 10 } });
    store.clear();
    expect(seen).toEqual([null, "xray:preparing", "xray:downloading", "xray:downloading", null]);
  });

  it("takes the events of a download that arrive after its end as its past, and a new download's as news", () => {
    const store = createCoreDownloadStore();
    store.begin("singbox", "");
    store.receive({ kind: "singbox", stage: "downloading", downloaded: 10, version: "v1.12.0" });
    store.clear();
    // The program said "done" and "assets" before it answered; the page hears them after.
    store.receive({ kind: "singbox", stage: "done", downloaded: 100, version: "v1.12.0" });
    store.receive({ kind: "singbox", stage: "assets", downloaded: 0, version: "v1.12.0" });
    expect(store.get()).toBeNull();
    // A failure stays shown when the failed download's last events come after it.
    store.begin("xray", "");
    store.fail("xray", "mirror: 404");
    store.receive({ kind: "xray", stage: "downloading", downloaded: 0, version: "v26.3.27" });
    expect(store.get()).toMatchObject({ kind: "xray", error: "mirror: 404" });
    // Another core's download, begun elsewhere, and the same core installed again are news.
    store.clear();
    store.receive({ kind: "mihomo", stage: "downloading", downloaded: 5, version: "v1.19.30" });
    expect(store.get()).toMatchObject({ kind: "mihomo", progress: { stage: "downloading" } });
    store.clear();
    store.begin("mihomo", "v1.19.30");
    store.receive({ kind: "mihomo", stage: "installing", downloaded: 9, version: "v1.19.30" });
    expect(store.get()).toMatchObject({ kind: "mihomo", progress: { stage: "installing" }, error: null });
  });
});

describe("CoreDownloadToast", () => {
  it("shows the stage, the sizes and an indeterminate track while the total is unknown", () => {
    render(
      <LocaleProvider>
        <CoreDownloadToast />
      </LocaleProvider>,
    );
    expect(document.querySelector(".core-download-toast")).toBeNull();
    act(() => {
      coreDownloadStore.begin("mihomo");
      coreDownloadStore.receive({ stage: "downloading", downloaded: 512_000, total: 2_097_152, percent: null, version: "v1.19.30" });
    });
    expect(document.querySelector(".core-download-toast")?.textContent).toContain("mihomo v1.19.30");
    // The stage is heard through the page's status region, once; the percentage lives in the progress bar.
    expect(latestAnnouncement().text).toBe("mihomo · 下载中…");
    const heard = latestAnnouncement().serial;
    act(() => coreDownloadStore.receive({ stage: "downloading", downloaded: 512_000, total: 2_097_152, percent: null, version: "v1.19.30" }));
    expect(latestAnnouncement().serial).toBe(heard);
    expect(screen.getByRole("progressbar").getAttribute("aria-valuenow")).toBeNull();
    expect(document.querySelector(".core-download-bytes")?.textContent).toBe("500 KB / 2.0 MB");
    expect(document.querySelector(".core-download-percent")?.textContent).toBe("…");
    const track = document.querySelector(".core-progress-track")!;
    expect(track.classList.contains("indeterminate")).toBe(true);
    expect((track.firstElementChild as HTMLElement).style.width).toBe("24%");
    act(() => coreDownloadStore.fail("mihomo", "下载失败"));
    expect(document.querySelector(".core-download-toast-error")?.textContent).toBe("下载失败");
    expect(latestAnnouncement().text).toBe("mihomo · 下载失败");
    expect(document.querySelector(".core-download-toast .lat-spinner")).toBeNull();
    act(() => coreDownloadStore.clear());
  });
});
