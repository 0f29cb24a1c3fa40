// The core-support report's plain text and the type label a profile shows.

import type { CoreKind, SubscriptionCoreSupport, SubscriptionSummary } from "../../api/types";
import type { TextKey, Translate } from "../../i18n/translate";
import { entryName } from "./skippedReport";

export const SUPPORT_CORES: ReadonlyArray<{ kind: CoreKind; label: string; typeKey: TextKey }> = [
  { kind: "singbox", label: "sing-box", typeKey: "config.typeSingbox" },
  { kind: "mihomo", label: "mihomo", typeKey: "config.typeMihomo" },
  { kind: "xray", label: "Xray", typeKey: "config.typeXray" },
];

const FORMAT_TYPES: Record<string, TextKey> = {
  clash_yaml: "config.typeMihomo",
  singbox_json: "config.typeSingbox",
  uri_list: "config.typeUri",
  base64_uri_list: "config.typeBase64Uri",
};

/** The type tag of a profile: the core of a custom config, else what its text was read as. */
export function profileTypeLabel(sub: Pick<SubscriptionSummary, "source_kind" | "custom_kind" | "format">): TextKey | null {
  if (sub.source_kind === "custom") {
    return sub.custom_kind === "mihomo" ? "config.typeMihomo" : sub.custom_kind === "xray" ? "config.typeXray" : "config.typeSingbox";
  }
  return (sub.format && FORMAT_TYPES[sub.format]) || null;
}

/** Lines joined by a line feed; the version is "?" when the shell did not give it. */
export function coreSupportReportText(name: string, report: SubscriptionCoreSupport, version: string | null, t: Translate): string {
  const total = report.total_entries;
  const lines = [
    `=== ${t("config.supportReportTitle")} v${version || "?"} ===`,
    `${t("config.reportProfile", { name })}（${report.format}）`,
    [
      t("config.supportTotal", { n: total }),
      t("config.supportRecognized", { n: report.recognized }),
      t("config.skipped", { n: report.skipped.length }),
    ].join(" · "),
    "",
    SUPPORT_CORES.map((core) => `${t(core.typeKey)} ${report.cores[core.kind] ?? 0}/${total}`).join(" · "),
  ];
  for (const core of SUPPORT_CORES) {
    const entries = report.unsupported[core.kind] ?? [];
    if (entries.length === 0) continue;
    lines.push("", t("config.supportUnsupportedSection", { core: t(core.typeKey), n: entries.length }));
    entries.forEach((entry, index) => lines.push(`  ${index + 1}. ${entry.name}（${entry.type_label}）— ${entry.reason}`));
  }
  if (report.skipped.length > 0) {
    lines.push("", t("config.supportSkippedSection", { n: report.skipped.length }));
    report.skipped.forEach((entry, index) => lines.push(`  ${index + 1}. ${entryName(entry, t)} — ${entry.reason}`));
  }
  return lines.join("\n");
}
