import { useState, type ReactNode } from "react";
import type { NodeView } from "../../api/types";
import { Dialog } from "../../components/Dialog";
import type { TextKey } from "../../i18n/translate";
import { useI18n } from "../../i18n/LocaleProvider";
import { subscriptionLabel } from "../../lib/nodeText";

interface Row {
  label: string;
  value: unknown;
  masked?: boolean;
  title?: string;
}

type Config = Record<string, unknown>;

const BULLETS = "••••••••";

function shown(value: unknown): string | null {
  if (value === null || value === undefined || value === "") return null;
  if (Array.isArray(value)) return value.length ? value.join(", ") : null;
  return String(value);
}

/** Every parameter of a node, read-only; credentials stay hidden until clicked. */
export function NodeDetailDialog({ node, onClose }: { node: NodeView; onClose: () => void }) {
  const { t } = useI18n();
  const [revealed, setRevealed] = useState<ReadonlySet<string>>(new Set());
  const onOff = (v: unknown) => (v === undefined || v === null ? null : v ? t("common.on") : t("common.off"));
  const l = (key: TextKey) => t(key);
  const c: Config = (node.config as Config | undefined) ?? {};
  const version = (v: unknown) => (v === undefined || v === null ? null : `v${String(v)}`);

  const basic: Row[] = [
    { label: l("nodes.fProtocol"), value: node.protocol },
    { label: l("nodes.fServer"), value: node.server },
    { label: l("nodes.fPort"), value: node.port },
    { label: l("nodes.fUdp"), value: onOff(node.udp) },
    ...(node.subscription_name
      ? [{ label: l("nodes.fSub"), value: subscriptionLabel(node.subscription_name, node.subscription_id), title: node.subscription_id ?? undefined }]
      : []),
    { label: l("nodes.fSource"), value: node.source },
  ];

  const proto = ((): Row[] => {
    const password = (key = "password"): Row => ({ label: l("nodes.fPassword"), value: c[key], masked: true });
    const uuid: Row = { label: "UUID", value: c.uuid, masked: true };
    switch (node.protocol) {
      case "shadowsocks": {
        const stls = c.shadow_tls as Config | undefined;
        return [{ label: l("nodes.fMethod"), value: c.method }, password(), { label: l("nodes.fPlugin"), value: c.plugin },
          { label: l("nodes.fPluginOpts"), value: c.plugin_opts },
          ...(stls ? [{ label: "shadow-tls", value: version(stls.version) }, { label: "shadow-tls Host", value: stls.host },
            { label: l("nodes.fPassword"), value: stls.password, masked: true }] : [])];
      }
      case "vmess":
        return [uuid, { label: "alterId", value: c.alter_id }, { label: l("nodes.fMethod"), value: c.security }];
      case "vless":
        return [uuid, { label: "Flow", value: c.flow }, { label: "Packet Encoding", value: c.packet_encoding }];
      case "trojan":
      case "anytls":
        return [password()];
      case "hysteria2":
        return [password(), { label: l("nodes.fObfs"), value: c.obfs }, { label: l("nodes.fObfsPass"), value: c.obfs_password, masked: true },
          { label: l("nodes.fUp"), value: c.up_mbps }, { label: l("nodes.fDown"), value: c.down_mbps }];
      case "tuic":
        return [uuid, password(), { label: "Congestion Control", value: c.congestion_control },
          { label: "UDP Relay Mode", value: c.udp_relay_mode }, { label: "Zero-RTT", value: onOff(c.zero_rtt_handshake ?? false) }];
      case "socks5":
      case "http":
        return [{ label: l("nodes.fUser"), value: c.username }, password(),
          ...(node.protocol === "http" ? [{ label: "Path", value: c.path }] : [])];
      case "hysteria":
        return [{ label: l("nodes.fAuth"), value: c.auth === undefined ? undefined : `${String(c.auth)}${c.auth_base64 ? "（Base64）" : ""}`, masked: true },
          { label: l("nodes.fObfs"), value: c.obfs }, { label: l("nodes.fUp"), value: c.up_mbps }, { label: l("nodes.fDown"), value: c.down_mbps }];
      case "shadowtls":
        return [{ label: "Version", value: version(c.version) }, password()];
      case "ssh":
        return [{ label: l("nodes.fUser"), value: c.user }, password(), { label: "Private Key", value: c.private_key, masked: true },
          { label: "Host Keys", value: Array.isArray(c.host_key) ? (c.host_key as string[]).join("\n") : undefined }];
      case "naive":
        return [{ label: l("nodes.fUser"), value: c.username }, password(), { label: "QUIC", value: onOff(c.quic ?? false) }];
      case "tor":
        return [{ label: "Executable", value: c.executable_path },
          { label: "Extra Args", value: Array.isArray(c.extra_args) ? (c.extra_args as string[]).join(" ") : undefined },
          { label: "Data Directory", value: c.data_directory }];
      case "wireguard":
        return [{ label: "Local Address", value: c.local_address }, { label: "Private Key", value: c.private_key, masked: true },
          { label: "Peer Public Key", value: c.peer_public_key }, { label: "Pre-shared Key", value: c.pre_shared_key, masked: true },
          { label: "Reserved", value: c.reserved }, { label: "MTU", value: c.mtu }];
      case "snell":
        return [{ label: "PSK", value: c.psk, masked: true }, { label: "Version", value: version(c.version) },
          { label: "User Key", value: c.userkey, masked: true }, { label: "Reuse", value: onOff(c.reuse) },
          { label: l("nodes.fObfs"), value: c.obfs_mode }, { label: "Obfs Host", value: c.obfs_host }, { label: "Mode", value: c.mode }];
      case "masque":
        return [{ label: "Private Key", value: c.private_key, masked: true }, { label: "Public Key", value: c.public_key },
          { label: "IP", value: c.ip }, { label: "IPv6", value: c.ipv6 }, { label: "MTU", value: c.mtu },
          { label: "Network", value: c.network }, { label: "Congestion", value: c.congestion_controller }];
      default:
        return [];
    }
  })();

  const tls = node.tls;
  const tlsRows: Row[] | null =
    tls && (tls.enabled || tls.reality_public_key)
      ? [{ label: "SNI", value: tls.server_name }, { label: "ALPN", value: tls.alpn }, { label: "uTLS", value: tls.utls_fingerprint },
        { label: l("nodes.fSkipCert"), value: onOff(tls.insecure) }, { label: "REALITY Public Key", value: tls.reality_public_key },
        { label: "REALITY Short ID", value: tls.reality_short_id }]
      : null;

  const transport = (node.transport ?? { type: "tcp" }) as Config & { type: string };
  const headers = transport.headers as Record<string, string> | undefined;
  const transportRows: Row[] = [
    { label: l("nodes.fTransportType"), value: transport.type.toUpperCase() },
    ...(transport.type === "ws"
      ? [{ label: "Path", value: transport.path },
        { label: "Headers", value: headers ? Object.entries(headers).map(([k, v]) => `${k}: ${v}`).join("\n") : undefined },
        { label: "Max Early Data", value: transport.max_early_data }]
      : transport.type === "grpc"
        ? [{ label: "Service Name", value: transport.service_name }]
        : transport.type === "tcp-http"
          ? [{ label: "Method", value: transport.method }, { label: "Path", value: transport.path },
            { label: "Host", value: transport.host }]
        : ["http", "httpupgrade", "xhttp"].includes(transport.type)
          ? [{ label: "Path", value: transport.path }, { label: "Host", value: transport.host },
            ...(transport.type === "xhttp" ? [{ label: "Mode", value: transport.mode }] : [])]
          : []),
  ];

  const section = (title: string, rows: Row[]): ReactNode => (
    <section className="node-detail-section" key={title}>
      <h3>{title}</h3>
      <div className="node-detail-rows">
        {rows.map((row, i) => {
          const text = shown(row.value);
          if (text === null) return null;
          const id = `${title}:${i}`;
          const hidden = row.masked && !revealed.has(id);
          return (
            <div className="node-detail-row" key={id}>
              <span className="node-detail-label">{row.label}</span>
              <span
                className={`node-detail-value${row.masked ? " node-detail-secret" : ""}`}
                title={row.title}
                onClick={row.masked ? () => setRevealed((s) => new Set(s).add(id)) : undefined}
              >
                {hidden ? BULLETS : text}
              </span>
            </div>
          );
        })}
      </div>
    </section>
  );

  return (
    <Dialog className="node-detail-modal" title={t("nodes.detailTitle")} onClose={onClose} closeOnBackdrop>
      {/* The body scrolls for a long node: it takes focus, so that keys can scroll it. */}
      <div className="modal-body" tabIndex={0} aria-label={t("names.nodeDetailBody", { name: node.name })}>
        <div className="node-detail-name" title={node.name}>
          {node.name}
        </div>
        {section(t("nodes.detailBasic"), basic)}
        {section(t("nodes.detailProto"), proto)}
        {tlsRows && section(t("nodes.detailTls"), tlsRows)}
        {section(t("nodes.detailTransport"), transportRows)}
      </div>
    </Dialog>
  );
}
