// DNS settings, diagnosis and the system hosts file.

import { call } from "./client";
import type { DnsDiagnosisReport, DnsSettings, HostsEntry } from "./types";

export function getDnsSettings(): Promise<DnsSettings> {
  return call<DnsSettings>("get_dns_settings");
}

export function updateDnsSettings(settings: DnsSettings, apply: boolean = true): Promise<DnsSettings> {
  return call<DnsSettings>("update_dns_settings", { settings, apply });
}

/** Resets one section ("rules": the built-in DNS rules) to what the program ships. */
export function resetDnsDefaults(section: string, apply: boolean = true): Promise<DnsSettings> {
  return call<DnsSettings>("reset_dns_defaults", { section, apply });
}

export function diagnoseDns(domains: string[]): Promise<DnsDiagnosisReport> {
  return call<DnsDiagnosisReport>("diagnose_dns", { domains });
}

export function readSystemHosts(): Promise<HostsEntry[]> {
  return call<HostsEntry[]>("read_system_hosts");
}
