// A subscription's quota as the card shows it: used, total, remaining and
// expiry worked out from whatever figures the provider sent.

import type { SubscriptionTraffic } from "../../api/types";

export interface NormalTraffic {
  used: number;
  total: number | null;
  remaining: number | null;
  ratio: number | null;
  expire: number | null;
  expireText: string | null;
}

export function normalizeTraffic(traffic: Partial<SubscriptionTraffic> | null | undefined): NormalTraffic | null {
  if (!traffic) return null;
  const used0 = (traffic.upload ?? 0) + (traffic.download ?? 0);
  const total = traffic.total && traffic.total > 0 ? traffic.total : null;
  const remaining0 = traffic.quota_remaining != null && traffic.quota_remaining >= 0 ? traffic.quota_remaining : null;
  let used = used0;
  let remaining = remaining0;
  if (total !== null) {
    if (used0 > 0) remaining = Math.max(0, total - used0);
    else if (remaining0 !== null) used = Math.max(0, total - remaining0);
    else remaining = total;
  }
  const ratio = total !== null ? Math.min(1, Math.max(0, used / total)) : null;
  const expire = traffic.expire && traffic.expire > 0 ? traffic.expire : null;
  const expireText = traffic.expire_text?.trim() || null;
  if (total === null && remaining === null && expire === null && used === 0 && expireText === null) return null;
  return { used, total, remaining, ratio, expire, expireText };
}

/** The bar's colour class at a used share of the quota. */
export function quotaLevel(ratio: number): "ok" | "warn" | "critical" {
  return ratio >= 0.9 ? "critical" : ratio >= 0.7 ? "warn" : "ok";
}
