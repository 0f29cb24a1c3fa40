import { render, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it } from "vitest";
import type { NodeView } from "../../api/types";
import { withFakeBridge } from "../../test/fakeBridge";

beforeEach(async () => {
  const bridge = await withFakeBridge();
  bridge.on("get_settings", () => ({ locale: "en" }));
});

async function showDetails(transport: Record<string, unknown>) {
  const { NodeDetailDialog } = await import("./NodeDetailDialog");
  const { LocaleProvider } = await import("../../i18n/LocaleProvider");
  const node = { id: "n", name: "HK", protocol: "vmess", server: "hk.example", port: 443, transport } as unknown as NodeView;
  render(
    <LocaleProvider>
      <NodeDetailDialog node={node} onClose={() => {}} />
    </LocaleProvider>,
  );
  const rows = [...document.querySelectorAll(".node-detail-row")];
  return Object.fromEntries(rows.map((r) => [r.children[0].textContent, r.children[1].textContent]));
}

describe("the node details", () => {
  it("show what TCP dressed as HTTP requests sends: method, paths and Hosts", async () => {
    const rows = await showDetails({ type: "tcp-http", method: "POST", path: ["/a", "/b"], host: ["x.example", "y.example"] });
    expect(screen.getByRole("dialog")).toBeTruthy();
    expect(rows).toMatchObject({ Method: "POST", Path: "/a, /b", Host: "x.example, y.example" });
    expect(Object.values(rows)).toContain("TCP-HTTP");
  });

  it("leave out what the source did not say", async () => {
    const rows = await showDetails({ type: "tcp-http" });
    expect(rows).not.toHaveProperty("Method");
    expect(rows).not.toHaveProperty("Path");
  });
});
