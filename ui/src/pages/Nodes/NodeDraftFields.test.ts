import { describe, expect, it } from "vitest";
import { defaultNodeDraft, isNodeDraftValid } from "./NodeDraftFields";

describe("isNodeDraftValid", () => {
  const base = { server: "a.example.com", port: 443 };
  it.each([
    ["a new node", defaultNodeDraft(), false],
    ["vless with a uuid", { ...base, protocol: "vless", uuid: " u " }, true],
    ["vless with a blank uuid", { ...base, protocol: "vless", uuid: "  " }, false],
    ["no port", { ...base, port: 0, protocol: "trojan", password: "p" }, false],
    ["blank server", { ...base, server: " ", protocol: "trojan", password: "p" }, false],
    ["naive without a password", { ...base, protocol: "naive", username: "u" }, false],
    ["ssh with a key only", { ...base, protocol: "ssh", privateKey: "k" }, true],
    ["tor needs no server", { protocol: "tor", server: "", port: 0, executablePath: "/usr/bin/tor" }, true],
    ["wireguard without an address", { ...base, protocol: "wireguard", privateKey: "a", peerPublicKey: "b" }, false],
    ["snell with its key in the password", { ...base, protocol: "snell", password: "k" }, true],
    ["snell with an empty psk", { ...base, protocol: "snell", psk: "", password: "k" }, false],
    ["masque with both keys", { ...base, protocol: "masque", privateKey: "a", publicKey: "b" }, true],
    ["socks5 with nothing more", { ...base, protocol: "socks5" }, true],
  ])("%s", (_name, draft, valid) => {
    expect(isNodeDraftValid(draft)).toBe(valid);
  });
});
