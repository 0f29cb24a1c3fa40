// The ports form: seeded once from the first settings, saved whole 600 ms
// after the last change, and followed by a core restart when a core runs so
// the new listeners take effect. It lives with the page, not the tab, so a
// change followed at once by a tab change is still saved.

import { useCallback, useEffect, useRef, useState } from "react";
import { errorText } from "../../api/client";
import { diagnoseNetwork } from "../../api/latency";
import { getProxyStatus, restartProxy } from "../../api/proxy";
import { patchSettings } from "../../api/settings";
import type { AppSettings, ExtraInbound, NetworkDiagnosis } from "../../api/types";
import type { Translate } from "../../i18n/translate";
import type { SettingsFrame } from "./settingsFrame";

export const PORTS_SAVE_DELAY_MS = 600;
export const MAX_EXTRA_INBOUNDS = 10;

export interface PortsForm {
  mixedPort: string;
  allowLan: boolean;
  apiPort: string;
  apiSecretEnabled: boolean;
  probeUrl: string;
  tunStack: string;
  tunIpv6: boolean;
  blockQuic: boolean;
  bypassLan: boolean;
  extraInbounds: ExtraInbound[];
}

export const EMPTY_PORTS_FORM: PortsForm = {
  mixedPort: "2080",
  allowLan: false,
  apiPort: "19090",
  apiSecretEnabled: true,
  probeUrl: "",
  tunStack: "mixed",
  tunIpv6: false,
  blockQuic: false,
  bypassLan: true,
  extraInbounds: [],
};

export function formFromSettings(s: AppSettings): PortsForm {
  return {
    mixedPort: String(s.mixed_port ?? 2080),
    allowLan: s.allow_lan ?? false,
    apiPort: String(s.api_port ?? 19090),
    apiSecretEnabled: s.api_secret_enabled ?? true,
    probeUrl: s.probe_url ?? "",
    tunStack: s.tun_stack || "mixed",
    tunIpv6: s.tun_ipv6_enabled ?? false,
    blockQuic: s.block_quic ?? false,
    bypassLan: s.bypass_lan !== false,
    extraInbounds: s.extra_inbounds ?? [],
  };
}

function sameInbounds(a: ReadonlyArray<ExtraInbound>, b: ReadonlyArray<ExtraInbound>): boolean {
  return (
    a.length === b.length &&
    a.every((x, i) => x.id === b[i].id && x.kind === b[i].kind && x.port === b[i].port && x.allow_lan === b[i].allow_lan)
  );
}

/** Whether saving the form would change anything stored. */
export function formDiffers(form: PortsForm, s: AppSettings): boolean {
  const stored = formFromSettings(s);
  const probe = form.probeUrl.trim();
  return (
    Number(form.mixedPort) !== Number(stored.mixedPort) ||
    Number(form.apiPort) !== Number(stored.apiPort) ||
    form.allowLan !== stored.allowLan ||
    form.apiSecretEnabled !== stored.apiSecretEnabled ||
    (probe !== "" && probe !== stored.probeUrl) ||
    (form.tunStack.trim() || "mixed") !== stored.tunStack ||
    form.tunIpv6 !== stored.tunIpv6 ||
    form.blockQuic !== stored.blockQuic ||
    form.bypassLan !== stored.bypassLan ||
    !sameInbounds(form.extraInbounds, stored.extraInbounds)
  );
}

function validPort(text: string): number | null {
  const n = Number(text);
  return text.trim() !== "" && Number.isFinite(n) && Number.isInteger(n) && n >= 1 && n <= 65535 ? n : null;
}

/** The first refusal of the form, as the page shows it, or null when it can be saved. */
export function formRefusal(form: PortsForm, t: Translate): string | null {
  const mixed = validPort(form.mixedPort);
  if (mixed === null) return t("settings.invalidMixed");
  const api = validPort(form.apiPort);
  if (api === null) return t("settings.invalidApi");
  const taken = new Set([mixed, api]);
  for (const inbound of form.extraInbounds) {
    if (taken.has(inbound.port)) return t("settings.dupPort", { n: inbound.port });
    taken.add(inbound.port);
  }
  return null;
}

export function usePortsForm(frame: SettingsFrame, t: Translate) {
  const [form, setForm] = useState<PortsForm>(EMPTY_PORTS_FORM);
  const seeded = useRef(false);
  const saving = useRef(false);
  const changes = useRef(0);
  const latest = useRef({ form, frame, t });
  latest.current = { form, frame, t };

  useEffect(() => {
    if (!seeded.current && frame.settings) {
      seeded.current = true;
      setForm(formFromSettings(frame.settings));
    }
  }, [frame.settings]);

  const save = useCallback(async (): Promise<void> => {
    const { form: current, frame: f, t: tr } = latest.current;
    if (saving.current || !f.settings || !formDiffers(current, f.settings)) return;
    const refusal = formRefusal(current, tr);
    if (refusal !== null) {
      f.setError(refusal);
      return;
    }
    saving.current = true;
    const startedAt = changes.current;
    f.setBusy(true);
    f.setError(null);
    let ok = false;
    try {
      const probe = current.probeUrl.trim();
      const settings = await patchSettings({
        mixedPort: Number(current.mixedPort),
        allowLan: current.allowLan,
        apiPort: Number(current.apiPort),
        apiSecretEnabled: current.apiSecretEnabled,
        extraInbounds: current.extraInbounds,
        probeUrl: probe === "" ? null : probe,
        tunStack: current.tunStack.trim() || "mixed",
        tunIpv6Enabled: current.tunIpv6,
        blockQuic: current.blockQuic,
        bypassLan: current.bypassLan,
      });
      f.setSettings(settings);
      const running = await getProxyStatus().then(
        (status) => status.running,
        () => false,
      );
      if (running) await restartProxy();
      ok = true;
    } catch (failure) {
      f.setError(errorText(failure));
    } finally {
      saving.current = false;
      f.setBusy(false);
    }
    if (ok || changes.current !== startedAt) void save();
  }, []);

  useEffect(() => {
    if (!frame.settings) return;
    changes.current += 1;
    const timer = setTimeout(() => void save(), PORTS_SAVE_DELAY_MS);
    return () => clearTimeout(timer);
  }, [form, frame.settings, save]);

  // TUN problems are looked for once each time TUN is switched on.
  const [banners, setBanners] = useState<NetworkDiagnosis["issues"]>([]);
  const tunOn = frame.settings?.tun_enabled === true;
  useEffect(() => {
    if (!tunOn) {
      setBanners([]);
      return;
    }
    let current = true;
    diagnoseNetwork().then(
      (found) => current && setBanners(found.issues),
      () => current && setBanners([]),
    );
    return () => {
      current = false;
    };
  }, [tunOn]);

  const update = useCallback((patch: Partial<PortsForm>) => setForm((current) => ({ ...current, ...patch })), []);
  return { form, update, banners };
}

export type PortsFormState = ReturnType<typeof usePortsForm>;
