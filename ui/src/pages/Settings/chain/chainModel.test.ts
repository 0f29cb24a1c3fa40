import { describe, expect, it } from "vitest";
import type { ChainHop, NodePool, NodeView } from "../../../api/types";
import {
  canConnect,
  hopCardData,
  keywordSummary,
  linearHopPath,
  matchesPoolKeywords,
  menuOpensUp,
  poolFromForm,
  poolHopCounts,
  poolMemberCount,
  proposedName,
  type GraphEdge,
} from "./chainModel";

const node = (id: string, name = id): NodeView => ({ id, name, protocol: "vmess", latency_ms: 42 }) as NodeView;
const item = (id: string) => ({ id, hop: { kind: "node", node_id: id } as ChainHop });
const edges = (...pairs: string[]): GraphEdge[] =>
  pairs.map((pair) => {
    const [source, target] = pair.split(">");
    return { source, target };
  });

describe("pool keywords", () => {
  it.each([
    ["HK 01", true],
    ["hk-02", true],
    ["HK IPLC 03", false],
    ["SG 01", false],
  ])("include HK, exclude IPLC: %s → %s", (name, expected) => {
    expect(matchesPoolKeywords(name, ["HK"], ["IPLC"])).toBe(expected);
  });

  it("an empty include list admits every name not excluded, and summarises to nothing", () => {
    const pool: NodePool = { id: "p", name: "All", mode: { mode: "keyword", include: [], exclude: [] } };
    expect(poolMemberCount(pool, [node("a"), node("b")])).toBe(2);
    expect(keywordSummary([], [])).toBe("");
    expect(keywordSummary(["HK", "SG"], ["IPLC"])).toBe("+HK +SG \u2212IPLC");
  });

  it("counts a pool once per naming hop, also twice within one chain", () => {
    const hop: ChainHop = { kind: "pool", pool_id: "p" };
    const counts = poolHopCounts([{ id: "c", name: "c", hops: [hop, { kind: "node", node_id: "n" }, hop] }]);
    expect(counts.get("p")).toBe(2);
  });

  it.each([
    [3, [false, false, true]],
    [4, [false, false, true, true]],
  ])("with %i rows the menus from half the list on open upwards", (length, expected) => {
    expect(Array.from({ length }, (_, index) => menuOpensUp(index, length))).toEqual(expected);
  });

  it("checks the pool form before anything is sent", () => {
    const form = { name: "  ", mode: "explicit" as const, nodeIds: [], include: "", exclude: "" };
    expect(poolFromForm(form)).toBe("needPoolName");
    expect(poolFromForm({ ...form, name: "Pool" })).toBe("needPoolNodes");
    expect(poolFromForm({ ...form, name: " Pool ", mode: "keyword", include: " HK  SG ", exclude: "\tIPLC" })).toEqual({
      name: "Pool",
      mode: { mode: "keyword", include: ["HK", "SG"], exclude: ["IPLC"] },
    });
  });
});

describe("hop cards", () => {
  it("shows 12 member dots of an explicit pool of 15, the missing one marked, and the overflow", () => {
    const ids = Array.from({ length: 15 }, (_, i) => `n${i}`);
    const nodes = ids.filter((id) => id !== "n4").map((id) => node(id));
    const pool: NodePool = { id: "p", name: "Big", mode: { mode: "explicit", node_ids: ids } };
    const card = hopCardData(
      { kind: "pool", pool_id: "p" },
      nodes,
      new Map(nodes.map((n) => [n.id, n])),
      new Map([["p", pool]]),
    );
    expect(card.memberDots).toHaveLength(12);
    expect(card.memberDots?.filter((present) => !present)).toHaveLength(1);
    expect(card.memberDots?.[4]).toBe(false);
    expect(card.overflow).toBe(3);
    expect(card.memberCount).toBe(15);
  });

  it("labels a hop whose node or pool is gone by its id, stale", () => {
    const empty = new Map();
    expect(hopCardData({ kind: "pool", pool_id: "pool-gone" }, [], empty, empty)).toEqual({
      kind: "pool",
      label: "pool-gone",
      stale: true,
    });
    expect(hopCardData({ kind: "node", node_id: "n-gone" }, [], empty, empty).stale).toBe(true);
  });
});

describe("linearHopPath", () => {
  const abc = [item("A"), item("B"), item("C")];
  it.each<[string, GraphEdge[], string[] | null]>([
    ["a straight path in edge order", edges("B>C", "A>B"), ["A", "B", "C"]],
    ["disconnected items", edges("A>B"), null],
    ["a branch", edges("A>B", "A>C"), null],
    ["a join", edges("A>C", "B>C"), null],
    ["a cycle with no entry", edges("A>B", "B>C", "C>A"), null],
    ["an edge to a removed item is ignored", [...edges("A>B", "B>C"), { source: "C", target: "gone" }], ["A", "B", "C"]],
  ])("%s", (_, given, expected) => {
    const path = linearHopPath(abc, given);
    expect(path === null ? null : path.map((i) => i.id)).toEqual(expected);
  });

  it("treats an empty canvas as the empty path and one item as a path of one", () => {
    expect(linearHopPath([], [])).toEqual([]);
    expect(linearHopPath([item("A")], [])?.map((i) => i.id)).toEqual(["A"]);
  });

  it("removing the middle hop leaves two unconnected items: no path", () => {
    expect(linearHopPath([item("A"), item("C")], edges("A>B", "B>C"))).toBeNull();
  });
});

describe("canConnect", () => {
  const ids = new Set(["A", "B", "C"]);
  const path = edges("A>B", "B>C");
  it.each<[string, string | null, string | null, GraphEdge[], boolean]>([
    ["closing a cycle from the exit back to the entry", "C", "A", path, false],
    ["a second edge out of one item", "A", "C", edges("A>B"), false],
    ["a second edge into one item", "C", "B", edges("A>B"), false],
    ["an edge that exists", "A", "B", edges("A>B"), false],
    ["an item to itself", "A", "A", [], false],
    ["a missing end", "A", null, [], false],
    ["an end that is not on the canvas", "A", "Z", [], false],
    ["joining two pieces", "B", "C", edges("A>B"), true],
    ["a new entry ahead of a path", "C", "A", edges("A>B"), true],
  ])("%s", (_, source, target, given, expected) => {
    expect(canConnect(ids, given, source, target)).toBe(expected);
  });
});

it("proposes the labels joined by arrows, cut to 64 characters", () => {
  expect(proposedName(["A", "B", "C"])).toBe("A → B → C");
  expect([...proposedName(Array.from({ length: 30 }, () => "节点"))]).toHaveLength(64);
  expect(proposedName([])).toBe("");
});
