import { describe, expect, it } from "vitest";
import { translate } from "../../i18n/translate";
import { EMPTY_PORTS_FORM, formDiffers, formRefusal, type PortsForm } from "./usePortsForm";

const t = (key: Parameters<typeof translate>[1], values?: Record<string, string | number>) => translate("en", key, values);
const stored = { mixed_port: 2080, api_port: 19090, probe_url: "https://probe.example/204" };
const form = (patch: Partial<PortsForm>): PortsForm => ({ ...EMPTY_PORTS_FORM, probeUrl: stored.probe_url, ...patch });

describe("the ports form", () => {
  it.each([
    ["a mixed port out of range", { mixedPort: "70000" }, "mixed port invalid"],
    ["an empty API port", { apiPort: " " }, "api port invalid"],
    ["a listener on the API port", { extraInbounds: [{ id: "a", kind: "mixed", port: 19090, allow_lan: false }] }, "Port 19090 conflicts with another listener"],
    [
      "two listeners on one port",
      {
        extraInbounds: [
          { id: "a", kind: "mixed", port: 8080, allow_lan: false },
          { id: "b", kind: "http", port: 8080, allow_lan: true },
        ],
      },
      "Port 8080 conflicts with another listener",
    ],
    ["the mixed port equal to the API port", { mixedPort: "19090" }, null],
  ])("refuses %s", (_name, patch, expected) => {
    expect(formRefusal(form(patch as Partial<PortsForm>), t)).toBe(expected);
  });

  it("sends nothing when the values mean what is stored", () => {
    expect(formDiffers(form({ mixedPort: "02080" }), stored)).toBe(false);
    expect(formDiffers(form({ probeUrl: "" }), stored)).toBe(false);
    expect(formDiffers(form({ probeUrl: "  https://probe.example/204 " }), stored)).toBe(false);
    expect(formDiffers(form({ probeUrl: "https://other.example" }), stored)).toBe(true);
    expect(formDiffers(form({ tunStack: "" }), stored)).toBe(false);
  });
});
