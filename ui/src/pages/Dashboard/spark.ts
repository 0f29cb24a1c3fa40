// The activity card's drawing and its flows: smooth speed curves in a
// 320 × 72 box, and the busiest program → node pairs of the open connections.
import type { ConnectionRecord } from "../../api/types";
import type { ActivitySample } from "./dashboardModel";

export const SPARK_WIDTH = 320;
export const SPARK_HEIGHT = 72;
const MARGIN = 6;
const PLOT = SPARK_HEIGHT - 2 * MARGIN;

export function sparkScale(samples: ActivitySample[]): number {
  let max = 1;
  for (const s of samples) max = Math.max(max, s.up, s.down);
  return max;
}

const f2 = (n: number) => n.toFixed(2);

function pointX(i: number, n: number): number {
  return n <= 1 ? SPARK_WIDTH : (i / (n - 1)) * SPARK_WIDTH;
}

/** A monotone cubic (Fritsch–Carlson) path through the values. */
export function sparkLine(values: number[], scale: number): string {
  const n = values.length;
  if (n === 0) return "";
  const ys = values.map((v) => MARGIN + PLOT - (v / scale) * PLOT);
  if (n === 1) return `M0.00,${f2(ys[0])} L${f2(SPARK_WIDTH)},${f2(ys[0])}`;
  const xs = values.map((_, i) => pointX(i, n));
  const slopes: number[] = [];
  for (let i = 0; i < n - 1; i++) {
    const dx = xs[i + 1] - xs[i];
    slopes.push(dx === 0 ? 0 : (ys[i + 1] - ys[i]) / dx);
  }
  const tangents: number[] = new Array(n);
  tangents[0] = slopes[0];
  tangents[n - 1] = slopes[n - 2];
  for (let i = 1; i < n - 1; i++) {
    const a = slopes[i - 1];
    const b = slopes[i];
    tangents[i] = a === 0 || b === 0 || Math.sign(a) !== Math.sign(b) ? 0 : (a + b) / 2;
  }
  let path = `M${f2(xs[0])},${f2(ys[0])}`;
  for (let i = 0; i < n - 1; i++) {
    const dx = xs[i + 1] - xs[i];
    let t0 = tangents[i];
    let t1 = tangents[i + 1];
    const slope = slopes[i];
    if (Math.abs(slope) < 1e-6) {
      t0 = 0;
      t1 = 0;
    } else {
      const a = t0 / slope;
      const b = t1 / slope;
      const h = a * a + b * b;
      if (h > 9) {
        const k = 3 / Math.sqrt(h);
        t0 *= k;
        t1 *= k;
      }
    }
    path +=
      ` C${f2(xs[i] + dx / 3)},${f2(ys[i] + (t0 * dx) / 3)}` +
      ` ${f2(xs[i + 1] - dx / 3)},${f2(ys[i + 1] - (t1 * dx) / 3)}` +
      ` ${f2(xs[i + 1])},${f2(ys[i + 1])}`;
  }
  return path;
}

/** The curve closed down to the bottom edge. */
export function sparkArea(values: number[], scale: number): string {
  const line = sparkLine(values, scale);
  if (!line) return "";
  const n = values.length;
  const lastX = pointX(Math.max(n - 1, 0), Math.max(n, 2));
  return `${line} L${f2(lastX)},${f2(SPARK_HEIGHT)} L0.00,${f2(SPARK_HEIGHT)} Z`;
}

export interface Flow {
  app: string;
  node: string;
  direct: boolean;
  bytes: number;
  count: number;
}

export function processName(row: Pick<ConnectionRecord, "process" | "host">): string {
  const parts = (row.process ?? "").split(/[/\\]/);
  const last = (parts[parts.length - 1] ?? "").replace(/\.exe$/i, "").trim();
  if (last) return last;
  return row.host || "—";
}

export interface FlowView {
  flows: Flow[]; // the five busiest
  apps: { name: string; count: number }[];
  nodes: { label: string; direct: boolean }[];
}

export function buildFlows(rows: ConnectionRecord[], directName: string): FlowView {
  const open = rows.filter((r) => !r.closed);
  const byPair = new Map<string, Flow>();
  const openPerApp = new Map<string, number>();
  for (const row of open) {
    const app = processName(row);
    const rawNode = row.node_name || row.node_tag || "—";
    const direct = rawNode === "direct";
    const node = direct ? directName : rawNode;
    openPerApp.set(app, (openPerApp.get(app) ?? 0) + 1);
    const key = `${app}\u0000${node}`;
    const flow = byPair.get(key) ?? { app, node, direct, bytes: 0, count: 0 };
    flow.bytes += (row.upload ?? 0) + (row.download ?? 0);
    flow.count += 1;
    byPair.set(key, flow);
  }
  const flows = [...byPair.values()].sort((a, b) => b.bytes - a.bytes || b.count - a.count).slice(0, 5);
  const apps: FlowView["apps"] = [];
  const nodes: FlowView["nodes"] = [];
  for (const f of flows) {
    if (!apps.some((a) => a.name === f.app)) apps.push({ name: f.app, count: openPerApp.get(f.app) ?? 0 });
    if (!nodes.some((n) => n.label === f.node)) nodes.push({ label: f.node, direct: f.direct });
  }
  return { flows, apps, nodes };
}

/** One arc from a program's right edge to its node's left edge; none when too close. */
export function arcPath(x1: number, y1: number, x2: number, y2: number): string | null {
  const gap = x2 - x1;
  if (gap < 8) return null;
  const c = 0.42 * gap;
  const f1 = (n: number) => n.toFixed(1);
  return `M${f1(x1)},${f1(y1)} C${f1(x1 + c)},${f1(y1)} ${f1(x2 - c)},${f1(y2)} ${f1(x2)},${f1(y2)}`;
}
