// An independent judge of the sing-box documents the builder tests produced:
// every field whose value sing-box takes from a fixed list is checked against
// the list in sing-box's own documentation (1.12+), not against the builder's
// lists. A value outside it makes sing-box refuse the whole document.
//
//   node singbox-enums.mjs <folder>
import fs from "node:fs";
import path from "node:path";

// sing-box documentation: outbound/vmess.md `security`.
const vmessSecurity = ["auto", "none", "zero", "aes-128-gcm", "chacha20-poly1305", "aes-128-ctr"];
// outbound/shadowsocks.md `method` (the legacy ones included).
const shadowsocksMethods = [
  "2022-blake3-aes-128-gcm",
  "2022-blake3-aes-256-gcm",
  "2022-blake3-chacha20-poly1305",
  "none",
  "aes-128-gcm",
  "aes-192-gcm",
  "aes-256-gcm",
  "chacha20-ietf-poly1305",
  "xchacha20-ietf-poly1305",
  "aes-128-ctr",
  "aes-192-ctr",
  "aes-256-ctr",
  "aes-128-cfb",
  "aes-192-cfb",
  "aes-256-cfb",
  "rc4-md5",
  "chacha20-ietf",
  "xchacha20",
];
// shared/v2ray-transport.md `type`.
const transportTypes = ["http", "ws", "quic", "grpc", "httpupgrade"];
// outbound/vless.md `flow`.
const vlessFlows = ["xtls-rprx-vision"];
// outbound/tuic.md `congestion_control` and `udp_relay_mode`.
const tuicCongestionControls = ["cubic", "new_reno", "bbr"];
const tuicUdpRelayModes = ["native", "quic"];
// shared/tls.md `utls.fingerprint`.
const utlsFingerprints = ["chrome", "firefox", "edge", "safari", "360", "qq", "ios", "android", "random", "randomized"];

// route/rule_action.md: the actions a route rule may take (1.12).
const routeActions = ["route", "route-options", "reject", "hijack-dns", "sniff", "resolve"];

// Problems in one parsed document (or fragment), with the JSON path of each.
function judge(value, where, problems) {
  if (Array.isArray(value)) {
    value.forEach((v, i) => judge(v, `${where}/${i}`, problems));
    return;
  }
  if (value === null || typeof value !== "object") return;
  const check = (field, list) => {
    if (!(field in value)) return;
    if (!list.includes(value[field]))
      problems.push(`${where}/${field}: ${JSON.stringify(value[field])} is not one of sing-box's ${list.join(", ")}`);
  };
  if (value.type === "vmess") check("security", vmessSecurity);
  if (value.type === "shadowsocks") check("method", shadowsocksMethods);
  if (value.type === "vless") check("flow", vlessFlows);
  if (value.type === "tuic") {
    check("congestion_control", tuicCongestionControls);
    check("udp_relay_mode", tuicUdpRelayModes);
  }
  for (const [key, inner] of Object.entries(value)) {
    if (key === "transport" && inner && typeof inner === "object" && !Array.isArray(inner)) {
      if (!transportTypes.includes(inner.type))
        problems.push(`${where}/transport/type: ${JSON.stringify(inner.type)} is not one of sing-box's ${transportTypes.join(", ")}`);
    }
    if (key === "route" && inner && Array.isArray(inner.rules)) {
      inner.rules.forEach((rule, i) => {
        const action = rule.action ?? "route";
        if (!routeActions.includes(action))
          problems.push(`${where}/route/rules/${i}/action: ${JSON.stringify(action)} is not one of sing-box's ${routeActions.join(", ")}`);
      });
    }
    if (key === "utls" && inner && typeof inner === "object" && "fingerprint" in inner) {
      if (!utlsFingerprints.includes(inner.fingerprint))
        problems.push(
          `${where}/utls/fingerprint: ${JSON.stringify(inner.fingerprint)} is not one of sing-box's ${utlsFingerprints.join(", ")}`,
        );
    }
    judge(inner, `${where}/${key}`, problems);
  }
}

const folder = process.argv[2];
if (!folder) {
  console.error("usage: node singbox-enums.mjs <folder>");
  process.exit(2);
}
const files = fs
  .readdirSync(folder)
  .filter((f) => f.startsWith("singbox-") && f.endsWith(".json"))
  .sort();
let failed = 0;
const kinds = {};
for (const f of files) {
  const kind = f.split("-")[1];
  kinds[kind] = (kinds[kind] ?? 0) + 1;
  const text = fs.readFileSync(path.join(folder, f), "utf8");
  const problems = [];
  try {
    judge(JSON.parse(text), "", problems);
  } catch (e) {
    problems.push(`not JSON: ${e.message}`);
  }
  if (problems.length === 0) continue;
  failed++;
  console.log(`FAIL ${f}\n  ${problems.join("\n  ")}\n--- document ---\n${text}\n----------------`);
}
for (const kind of ["document", "outbound"]) {
  if (!kinds[kind]) {
    console.log(`FAIL no sing-box ${kind} was written to ${folder}`);
    failed++;
  }
}
console.log(
  `sing-box enum values: ${files.length - failed} of ${files.length} documents pass (${Object.entries(kinds)
    .map(([k, n]) => `${n} ${k}`)
    .join(", ")})`,
);
process.exit(failed === 0 ? 0 : 1);
