import { describe, expect, it } from "vitest";
import { readPickedFile } from "./importFile";

// A chosen file as the page sees it (jsdom's Blob has no arrayBuffer).
function file(bytes: Uint8Array | string) {
  const data = typeof bytes === "string" ? new TextEncoder().encode(bytes) : bytes;
  return { size: data.byteLength, arrayBuffer: async () => data.slice().buffer };
}

describe("a file read in the page", () => {
  it("gives the text of a UTF-8 file", async () => {
    await expect(readPickedFile(file("trojan://pw@a.example:443#Ä\n"))).resolves.toBe("trojan://pw@a.example:443#Ä\n");
  });

  it.each([
    { what: "larger than 8 MiB", file: file(new Uint8Array(8 * 1024 * 1024 + 1)), error: "file too large (max 8 MB)" },
    { what: "not UTF-8", file: file(new Uint8Array([0x66, 0xff, 0xfe])), error: "stream did not contain valid UTF-8" },
  ])("is refused when $what", async ({ file: picked, error }) => {
    await expect(readPickedFile(picked)).rejects.toThrow(error);
  });
});
