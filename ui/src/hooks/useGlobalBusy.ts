import { useEffect, useState } from "react";
import { onBusyChange } from "../api/client";

/** True while any page-wide busy indicator is open. */
export function useGlobalBusy(): boolean {
  const [busy, setBusy] = useState(false);
  useEffect(() => onBusyChange(setBusy), []);
  return busy;
}
