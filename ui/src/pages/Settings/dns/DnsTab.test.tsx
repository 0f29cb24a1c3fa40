import { act, fireEvent, render, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it } from "vitest";
import type { DnsDiagnosisReport, DnsSettings } from "../../../api/types";
import { flushAsync, withFakeBridge, type FakeBridge } from "../../../test/fakeBridge";

const settings: DnsSettings = {
  enabled: true,
  rules_enabled: false,
  rules: [],
  fake_ip: { enabled: true, inet4_range: "198.18.0.0/15", inet6_enabled: false, inet6_range: "fc00::/18", bypass: ["lan"] },
  hosts: { enabled: false, include_system: false, entries: [] },
  rule_sets: [],
  unified_rules: false,
  hijack: true,
  cache: true,
  dns_final: "remote",
  remote_dns: [],
};

function report(domains: string[], data: string): DnsDiagnosisReport {
  return {
    core_type: "singbox",
    running: true,
    runtime_source: "generated",
    notes: [],
    results: domains.map((domain) => ({
      domain,
      path: { strategy: "local", servers: ["系统解析（dns-local）"], via_proxy: false, matched_by: "m", approx: false, note: null },
      query: { ok: true, status_code: 0, status_text: "NOERROR", answers: [{ name: domain, type: 1, ttl: 5, data }], elapsed_ms: 3, error: null },
      query_note: null,
    })),
  };
}

let bridge: FakeBridge;

async function renderTab() {
  bridge = await withFakeBridge();
  bridge.on("get_settings", () => ({ locale: "en" }));
  bridge.on("get_dns_settings", () => settings);
  bridge.on("update_dns_settings", (args) => args.settings);
  const { LocaleProvider } = await import("../../../i18n/LocaleProvider");
  const { DnsTab } = await import("./DnsTab");
  render(
    <LocaleProvider>
      <DnsTab />
    </LocaleProvider>,
  );
  await act(() => flushAsync());
}

beforeEach(() => localStorage.clear());

describe("DnsTab", () => {
  it("saves the FakeIP dialog with cleaned bypass suffixes and keeps a blank pool", async () => {
    await renderTab();
    fireEvent.click(screen.getByRole("button", { name: "FakeIP options" }));
    fireEvent.change(screen.getByDisplayValue("198.18.0.0/15"), { target: { value: "  " } });
    fireEvent.change(screen.getByDisplayValue("lan"), { target: { value: "*.corp.example, .lan\nlocal" } });
    fireEvent.click(screen.getByRole("button", { name: "Save" }));
    await act(() => flushAsync());
    const sent = bridge.commandCalls("update_dns_settings")[0];
    expect(sent.apply).toBe(true);
    expect((sent.settings as DnsSettings).fake_ip).toEqual({ ...settings.fake_ip, bypass: ["corp.example", "lan", "local"] });
    expect(document.querySelector(".dns-fakeip-modal")).toBeNull();
  });

  it("keeps the other rows when one domain is tested alone, and warns of a leak", async () => {
    await renderTab();
    bridge.on("diagnose_dns", (args) => report(args.domains as string[], "192.0.2.1"));
    fireEvent.click(screen.getByRole("button", { name: /Diagnose|Run/ }));
    await act(() => flushAsync());
    bridge.on("diagnose_dns", (args) => report(args.domains as string[], "192.0.2.2"));
    const row = document.querySelector('[data-domain="github.com"]')!;
    fireEvent.click(row.querySelector(".icon-btn")!);
    await act(() => flushAsync());
    expect(bridge.commandCalls("diagnose_dns")[1].domains).toEqual(["github.com"]);
    expect(row.querySelector(".dns-diag-ok")!.textContent).toContain("192.0.2.2");
    expect(document.querySelector('[data-domain="www.baidu.com"] .dns-diag-ok')!.textContent).toContain("192.0.2.1");
    const pill = row.querySelector(".dns-diag-pill")!;
    expect(pill.textContent?.startsWith("⚠ ")).toBe(true);
    expect(pill.classList.contains("leak")).toBe(true);
  });
});
