import { act, fireEvent, render } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { withFakeBridge, type FakeBridge } from "../../test/fakeBridge";

let bridge: FakeBridge;
const NODES = ["Alpha", "Beta", "Gamma"].map((name, i) => ({ id: `n${i}`, name, protocol: "trojan", server: `${name}.example`, port: 443 }));

beforeEach(async () => {
  bridge = await withFakeBridge();
  bridge.on("get_settings", () => ({ locale: "en" }));
  bridge.on("list_subscription_nodes", () => NODES);
  bridge.on("rename_node", ({ id, name }) => ({ ...NODES.find((n) => n.id === id), name }));
});

async function openDialog() {
  const { RenameNodesDialog } = await import("./ProfileDialogs");
  const { LocaleProvider } = await import("../../i18n/LocaleProvider");
  const onClose = vi.fn();
  render(
    <LocaleProvider>
      <RenameNodesDialog open profileId="local" profileName="Office" onClose={onClose} />
    </LocaleProvider>,
  );
  await vi.waitFor(() => expect(document.querySelectorAll(".rename-node-list input")).toHaveLength(3));
  const inputs = [...document.querySelectorAll<HTMLInputElement>(".rename-node-list input")];
  const save = async () => act(async () => fireEvent.submit(document.querySelector(".rename-nodes-modal form")!));
  return { inputs, save, onClose };
}

describe("the rename-nodes dialog", () => {
  it("closes without a command when nothing changed", async () => {
    const { inputs, save, onClose } = await openDialog();
    fireEvent.change(inputs[1], { target: { value: "  Beta  " } });
    await save();
    expect(onClose).toHaveBeenCalledTimes(1);
    expect(bridge.commandCalls("rename_node")).toEqual([]);
  });

  it("stops at a blank name: earlier renames stay sent, later ones wait, the dialog stays open", async () => {
    const { inputs, save, onClose } = await openDialog();
    fireEvent.change(inputs[0], { target: { value: " Alpha HQ " } });
    fireEvent.change(inputs[1], { target: { value: "   " } });
    fireEvent.change(inputs[2], { target: { value: "Gamma 2" } });
    await save();
    expect(bridge.commandCalls("rename_node")).toEqual([{ id: "n0", name: "Alpha HQ" }]);
    expect(document.querySelector(".error-modal-text")?.textContent).toBe("Display name");
    expect(onClose).not.toHaveBeenCalled();
    expect(inputs[2].value).toBe("Gamma 2");
  });

  it("stops at a refused rename with its text", async () => {
    bridge.on("rename_node", ({ id }) => (id === "n1" ? Promise.reject("node not found: n1") : null));
    const { inputs, save, onClose } = await openDialog();
    for (const input of inputs) fireEvent.change(input, { target: { value: `${input.value}!` } });
    await save();
    expect(bridge.commandCalls("rename_node").map((c) => c.id)).toEqual(["n0", "n1"]);
    expect(document.querySelector(".error-modal-text")?.textContent).toBe("node not found: n1");
    expect(onClose).not.toHaveBeenCalled();
  });
});
