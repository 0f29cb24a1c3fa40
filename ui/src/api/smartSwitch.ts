// Smart switching: one evaluation on demand.

import { call } from "./client";
import type { SmartSwitchResult } from "./types";

export function smartSwitchNow(): Promise<SmartSwitchResult> {
  return call<SmartSwitchResult>("smart_switch_now");
}
