import { describe, expect, it } from "vitest";
import type { ConnectionChanges, ConnectionRecord } from "../api/types";
import { connectionRecord } from "../test/connectionRecord";
import { mergeConnectionChanges } from "./connections";

const row = (id: string, upload = 0): ConnectionRecord => connectionRecord(id, { upload });
const changes = (partial: Partial<ConnectionChanges>): ConnectionChanges => ({
  rows: [],
  removed_ids: [],
  order_ids: null,
  order_revision: 1,
  revision: 1,
  unchanged: false,
  full: false,
  ...partial,
});

describe("mergeConnectionChanges", () => {
  it("returns the same rows when nothing changed", () => {
    const rows = [row("a")];
    expect(mergeConnectionChanges(rows, changes({ unchanged: true, rows: [row("b")] }))).toBe(rows);
  });

  it("orders a full answer by the given order and keeps the last 1,000 rows", () => {
    const incoming = Array.from({ length: 1200 }, (_, i) => row(`c${i}`));
    const merged = mergeConnectionChanges<ConnectionRecord>([], changes({ full: true, rows: incoming, order_ids: incoming.map((r) => r.id) }));
    expect(merged).toHaveLength(1000);
    expect(merged[0].id).toBe("c200");
    expect(merged.at(-1)?.id).toBe("c1199");
  });

  it("without an order keeps the remaining rows in place and appends new ids in answer order", () => {
    const merged = mergeConnectionChanges(
      [row("a"), row("b"), row("c")],
      changes({ full: true, removed_ids: ["b"], rows: [row("d"), row("a", 9), row("e")] }),
    );
    expect(merged.map((r) => `${r.id}${r.upload}`)).toEqual(["a9", "c0", "d0", "e0"]);
  });

  it("changes rows in place for an incremental answer and does not add unknown ids", () => {
    const merged = mergeConnectionChanges(
      [row("a"), row("b"), row("c")],
      changes({ removed_ids: ["a"], rows: [row("c", 5), row("z", 1)] }),
    );
    expect(merged.map((r) => `${r.id}${r.upload}`)).toEqual(["b0", "c5"]);
  });
});
