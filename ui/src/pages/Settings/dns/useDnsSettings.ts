import { useCallback, useState } from "react";
import { errorText } from "../../../api/client";
import { updateDnsSettings } from "../../../api/dns";
import type { DnsSettings } from "../../../api/types";

/** The DNS record a tab shows, and a save that applies at once and keeps the program's answer. */
export function useDnsSettings() {
  const [settings, setSettings] = useState<DnsSettings | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);

  /** Resolves to whether the save went through; a failure is shown as the tab's error. */
  const save = useCallback(async (next: DnsSettings): Promise<boolean> => {
    setSaving(true);
    setError(null);
    try {
      setSettings(await updateDnsSettings(next, true));
      return true;
    } catch (failure) {
      setError(errorText(failure));
      return false;
    } finally {
      setSaving(false);
    }
  }, []);

  return { settings, setSettings, error, setError, saving, save };
}
