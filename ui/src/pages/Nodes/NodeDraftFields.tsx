import { useState, type ReactNode } from "react";
import type { ManualNodeDraft } from "../../api/types";
import { Field } from "../../components/Field";
import { GlassSwitchControl } from "../../components/GlassSwitchControl";
import { SolidSelect, type SelectOption } from "../../components/SolidSelect";
import { useI18n } from "../../i18n/LocaleProvider";

export type NodeDraft = ManualNodeDraft;

const TLS_SECTION = new Set(["vless", "vmess", "trojan", "hysteria2", "tuic", "http", "hysteria", "anytls", "shadowtls", "naive", "socks5"]);
const TRANSPORT_SECTION = new Set(["vless", "vmess", "trojan", "shadowsocks"]);
const TLS_ON_CHANGE = new Set(["vless", "trojan", "hysteria2", "tuic", "anytls", "hysteria", "shadowtls", "naive", "masque"]);

const SS_CIPHERS = ["aes-128-gcm", "aes-256-gcm", "chacha20-ietf-poly1305", "2022-blake3-aes-128-gcm",
  "2022-blake3-aes-256-gcm", "2022-blake3-chacha20-poly1305", "none"];
const VMESS_SECURITY = ["auto", "aes-128-gcm", "chacha20-poly1305", "none"];
const FINGERPRINTS = ["chrome", "firefox", "safari", "ios", "android", "edge", "random"];

/** A new node's form. */
export function defaultNodeDraft(): NodeDraft {
  return { protocol: "vless", server: "", port: 443, tls: true, network: "tcp", packetEncoding: "xudp",
    method: "aes-256-gcm", security: "auto", version: 4 };
}

function text(draft: NodeDraft, key: string): string {
  const value = draft[key];
  return typeof value === "string" ? value.trim() : "";
}

/** Whether the form is complete enough to send; the program judges the rest. */
export function isNodeDraftValid(draft: NodeDraft): boolean {
  const protocol = text(draft, "protocol") || "vless";
  const has = (key: string) => text(draft, key) !== "";
  if (protocol !== "tor" && (!has("server") || !draft.port)) return false;
  switch (protocol) {
    case "shadowsocks":
    case "trojan":
    case "hysteria2":
    case "anytls":
    case "hysteria":
      return has("password");
    case "vmess":
    case "vless":
    case "tuic":
      return has("uuid");
    case "naive":
      return has("username") && has("password");
    case "ssh":
      return has("password") || has("privateKey");
    case "tor":
      return has("executablePath");
    case "wireguard":
      return has("privateKey") && has("peerPublicKey") && has("localAddress");
    case "snell":
      return typeof draft.psk === "string" ? has("psk") : has("password");
    case "masque":
      return has("privateKey") && has("publicKey");
    default:
      return true;
  }
}

function intOr(textValue: string, fallback: number): number {
  return /^\d+$/.test(textValue.trim()) ? Number.parseInt(textValue.trim(), 10) : fallback;
}

interface Props {
  value: NodeDraft;
  disabled?: boolean;
  onChange: (draft: NodeDraft) => void;
}

/** The node form, laid out per protocol; every edit copies the draft and replaces only its own keys. */
export function NodeDraftFields({ value, disabled = false, onChange }: Props) {
  const { t } = useI18n();
  const protocol = typeof value.protocol === "string" && value.protocol ? value.protocol : "vless";
  const set = (patch: NodeDraft) => onChange({ ...value, ...patch });
  const str = (key: string) => (typeof value[key] === "string" ? (value[key] as string) : "");
  const num = (key: string) => (typeof value[key] === "number" ? String(value[key]) : "");
  const noAuto = { autoCapitalize: "off", autoCorrect: "off", spellCheck: false } as const;

  // Each control is made for the id its field gives it.
  type Control = (id: string) => ReactNode;
  const field = (caption: ReactNode, control: Control) => <Field label={caption}>{control}</Field>;
  const textInput = (key: string, placeholder?: string): Control => (id) => (
    <input id={id} value={str(key)} placeholder={placeholder} disabled={disabled} {...noAuto}
      onChange={(e) => set({ [key]: e.target.value })} />
  );
  const secret = (key: string, placeholder?: string, also?: string): Control => (id) => (
    <SecretInput id={id} value={str(key)} placeholder={placeholder} disabled={disabled}
      onChange={(v) => set(also ? { [key]: v, [also]: v } : { [key]: v })} />
  );
  const select = (key: string, options: ReadonlyArray<SelectOption>, shown: string, label: string, asNumber = false): Control => (id) => (
    <SolidSelect id={id} value={shown} options={options} disabled={disabled} aria-label={label}
      onChange={(v) => set({ [key]: asNumber ? Number(v) : v })} />
  );
  const plain = (values: string[]) => values.map((v) => ({ value: v, label: v }));
  const switchRow = (title: string, desc: string | null, key: string, switchTitle: string) => (
    <div className="via-proxy-row">
      <div>
        <div className="sys-proxy-title">{title}</div>
        {desc && <div className="sys-proxy-desc">{desc}</div>}
      </div>
      <GlassSwitchControl checked={value[key] === true} title={switchTitle} disabled={disabled}
        onChange={(next) => set({ [key]: next })} />
    </div>
  );

  const protocols: SelectOption[] = [
    ["vless", "VLESS"], ["vmess", "VMess"], ["trojan", "Trojan"], ["shadowsocks", "Shadowsocks"], ["hysteria2", "Hysteria2"],
    ["tuic", "TUIC"], ["socks5", "SOCKS5"], ["http", "HTTP"], ["anytls", "AnyTLS"], ["snell", "Snell"],
    ["masque", t("nodeDraft.masqueOption")], ["hysteria", "Hysteria"], ["ssh", "SSH"], ["wireguard", "WireGuard"],
    ["shadowtls", "ShadowTLS"], ["naive", "Naive"], ["tor", "Tor"],
  ].map(([v, label]) => ({ value: v, label }));
  const transports: SelectOption[] = [
    { value: "tcp", label: "TCP" }, { value: "ws", label: "WebSocket" }, { value: "grpc", label: "gRPC" },
    { value: "http", label: "HTTP" }, { value: "httpupgrade", label: "HTTPUpgrade" },
    { value: "xhttp", label: t("nodeDraft.xhttpOption") },
  ];
  const network = str("network") || "tcp";

  return (
    <div className="node-draft">
      {field(t("nodeDraft.protocol"),
        (id) => <SolidSelect id={id} value={protocol} options={protocols} disabled={disabled} aria-label={t("nodeDraft.protocolAria")}
          onChange={(next) => {
            const port = typeof value.port === "number" && value.port !== 0 ? value.port
              : next === "shadowsocks" ? 8388 : next === "socks5" ? 1080 : 443;
            set({ protocol: next, tls: TLS_ON_CHANGE.has(next), port });
          }} />)}
      {protocol !== "tor" && (
        <div className="field-grid">
          {field(t("nodeDraft.server"), textInput("server", "example.com"))}
          {field(t("nodeDraft.port"),
            (id) => <input id={id} type="number" min={1} max={65535} value={value.port ? String(value.port) : ""} disabled={disabled}
              onChange={(e) => set({ port: intOr(e.target.value, 0) })} />)}
        </div>
      )}
      {protocol === "shadowsocks" && (
        <>
          <div className="field-grid">
            {field(t("nodeDraft.encryption"), select("method", plain(SS_CIPHERS), str("method") || "aes-256-gcm", t("nodeDraft.encryptionAria")))}
            {field(t("nodeDraft.password"), secret("password"))}
          </div>
          <div className="field-grid">
            {field(t("nodeDraft.plugin"), textInput("plugin", t("nodeDraft.optional")))}
            {field(t("nodeDraft.pluginOpts"), textInput("pluginOpts", t("nodeDraft.optional")))}
          </div>
        </>
      )}
      {["vless", "vmess", "tuic"].includes(protocol) && field("UUID", secret("uuid"))}
      {protocol === "vless" && field("Flow", textInput("flow", t("nodeDraft.flowPh")))}
      {protocol === "vmess" && (
        <div className="field-grid">
          {field(t("nodeDraft.encryption"), select("security", plain(VMESS_SECURITY), str("security") || "auto", t("nodeDraft.vmessEncryptionAria")))}
          {field("alterId", (id) => <input id={id} type="number" min={0} value={num("alterId") || "0"} disabled={disabled}
            onChange={(e) => set({ alterId: intOr(e.target.value, 0) })} />)}
        </div>
      )}
      {["trojan", "hysteria2", "anytls", "hysteria", "tuic"].includes(protocol) &&
        field(protocol === "hysteria" ? "Auth" : t("nodeDraft.password"), secret("password"))}
      {["socks5", "http", "naive"].includes(protocol) && (
        <div className="field-grid">
          {field(t("nodeDraft.username"), textInput("username", t(protocol === "naive" ? "nodeDraft.required" : "nodeDraft.optional")))}
          {field(t("nodeDraft.password"), secret("password", t(protocol === "naive" ? "nodeDraft.required" : "nodeDraft.optional")))}
        </div>
      )}
      {["hysteria2", "hysteria"].includes(protocol) && (
        <div className="field-grid">
          {(["upMbps", "downMbps"] as const).map((key) =>
            <span key={key}>{field(t(key === "upMbps" ? "nodeDraft.upMbps" : "nodeDraft.downMbps"),
              (id) => <input id={id} type="number" min={0} value={num(key)} disabled={disabled}
                onChange={(e) => set({ [key]: e.target.value.trim() === "" ? null : intOr(e.target.value, 0) })} />)}</span>)}
        </div>
      )}
      {protocol === "hysteria2" && (
        <div className="field-grid">
          {field(t("nodeDraft.obfs"), textInput("obfs", t("nodeDraft.obfsPh")))}
          {field(t("nodeDraft.obfsPassword"), secret("obfsPassword"))}
        </div>
      )}
      {protocol === "tuic" && (
        <div className="field-grid">
          {field(t("nodeDraft.congestionControl"), textInput("congestionControl", "bbr / cubic"))}
          {field(t("nodeDraft.udpRelayMode"), textInput("udpRelayMode", "native / quic"))}
        </div>
      )}
      {protocol === "snell" && (
        <>
          {field("PSK", (id) => <SecretInput id={id} value={str("psk") || str("password")} disabled={disabled}
            onChange={(v) => set({ psk: v, password: v })} />)}
          <div className="field-grid">
            {field(t("nodeDraft.version"), select("version", plain(["4", "6"]), num("version") || "4", t("nodeDraft.snellVersionAria"), true))}
            {field("Obfs", textInput("obfs", "http / none"))}
          </div>
        </>
      )}
      {protocol === "ssh" && (
        <>
          {field(t("nodeDraft.sshUser"), (id) => <input id={id} value={str("user") || str("username")} placeholder="root" disabled={disabled}
            {...noAuto} onChange={(e) => set({ user: e.target.value })} />)}
          {field(t("nodeDraft.password"), secret("password", t("nodeDraft.sshPasswordPh")))}
          {field(t("nodeDraft.privateKey"), (id) => <SecretInput id={id} multiline value={str("privateKey")} placeholder={t("nodeDraft.sshPrivKeyPh")}
            disabled={disabled} onChange={(v) => set({ privateKey: v })} />)}
        </>
      )}
      {protocol === "wireguard" && (
        <>
          {field(t("nodeDraft.localAddress"), textInput("localAddress", "10.0.0.2/32"))}
          {field(t("nodeDraft.privateKey"), secret("privateKey"))}
          {field(t("nodeDraft.peerPublicKey"), textInput("peerPublicKey"))}
        </>
      )}
      {protocol === "shadowtls" && (
        <div className="field-grid">
          {field(t("nodeDraft.version"), select("version", plain(["1", "2", "3"]), num("version") || "3", t("nodeDraft.shadowtlsVersionAria"), true))}
          {field(t("nodeDraft.password"), secret("password"))}
        </div>
      )}
      {protocol === "masque" && (
        <>
          {field(t("nodeDraft.masquePrivKey"), (id) => <SecretInput id={id} multiline value={str("privateKey")} placeholder={t("nodeDraft.masquePrivKeyPh")}
            disabled={disabled} onChange={(v) => set({ privateKey: v })} />)}
          {field(t("nodeDraft.masquePubKey"), (id) => <textarea id={id} className="config-paste" rows={3} value={str("publicKey")}
            placeholder={t("nodeDraft.masquePubKeyPh")} disabled={disabled} {...noAuto} onChange={(e) => set({ publicKey: e.target.value })} />)}
          <div className="field-grid">
            {field(t("nodeDraft.mode"), select("network", [{ value: "quic", label: "QUIC (H3)" }, { value: "h2", label: "H2" },
              { value: "h3-l4proxy", label: "H3 L4 Proxy" }], str("network") || "quic", t("nodeDraft.masqueModeAria")))}
            {field("MTU", (id) => <input id={id} type="number" min={0} value={num("mtu")} placeholder={t("nodeDraft.mtuPh")} disabled={disabled}
              onChange={(e) => set({ mtu: e.target.value.trim() === "" ? null : intOr(e.target.value, 0) })} />)}
          </div>
          {field("SNI", textInput("sni", t("nodeDraft.sniPh")))}
          {switchRow(t("nodeDraft.skipCertVerify"), null, "insecure", "insecure")}
        </>
      )}
      {protocol === "tor" && field(t("nodeDraft.executable"), textInput("executablePath", t("nodeDraft.executablePh")))}
      {TLS_SECTION.has(protocol) && (
        <>
          {switchRow("TLS", t("nodeDraft.tlsDesc"), "tls", "TLS")}
          {value.tls === true && (
            <>
              <div className="field-grid">
                {field("SNI", textInput("sni", t("nodeDraft.sniPh")))}
                {field(t("nodeDraft.fingerprint"),
                  (id) => <SolidSelect id={id} value={str("fingerprint")} disabled={disabled} aria-label={t("nodeDraft.fingerprintAria")}
                    placeholder={t("nodeDraft.fingerprintDefault")}
                    options={[{ value: "", label: t("nodeDraft.fingerprintDefault") }, ...plain(FINGERPRINTS)]}
                    onChange={(v) => set({ fingerprint: v === "" ? null : v })} />)}
              </div>
              {switchRow(t("nodeDraft.skipCertVerify"), null, "insecure", "insecure")}
              {(protocol === "vless" || protocol === "vmess") && (
                <div className="field-grid">
                  {field(t("nodeDraft.realityPublicKey"), textInput("realityPublicKey", t("nodeDraft.optional")))}
                  {field(t("nodeDraft.shortId"), textInput("realityShortId", t("nodeDraft.optional")))}
                </div>
              )}
            </>
          )}
        </>
      )}
      {TRANSPORT_SECTION.has(protocol) && (
        <>
          {field(t("nodeDraft.transport"), (id) => <SolidSelect id={id} value={network} options={transports} disabled={disabled}
            aria-label={t("nodeDraft.transportAria")} onChange={(v) => set({ network: v })} />)}
          {["ws", "http", "httpupgrade", "xhttp"].includes(network) && (
            <div className="field-grid">
              {field(t("nodeDraft.path"), textInput("path", "/path"))}
              {field("Host", textInput("host"))}
            </div>
          )}
          {network === "grpc" && field("Service Name", textInput("serviceName"))}
        </>
      )}
    </div>
  );
}

interface SecretProps {
  id?: string;
  value: string;
  placeholder?: string;
  disabled?: boolean;
  multiline?: boolean;
  onChange: (value: string) => void;
}

/** A credential input: hidden while typed, shown on request. */
function SecretInput({ id, value, placeholder, disabled, multiline = false, onChange }: SecretProps) {
  const { t } = useI18n();
  const [shown, setShown] = useState(false);
  const common = { id, value, placeholder, disabled, autoCapitalize: "off", autoCorrect: "off", spellCheck: false } as const;
  return (
    <span className="secret-input">
      {multiline ? (
        <textarea className={`config-paste${shown ? "" : " secret-hidden"}`} rows={3} {...common}
          onChange={(e) => onChange(e.target.value)} />
      ) : (
        <input type={shown ? "text" : "password"} autoComplete="off" {...common} onChange={(e) => onChange(e.target.value)} />
      )}
      <button type="button" className="icon-btn secret-toggle" aria-pressed={shown} title={t("common.preview")}
        onClick={() => setShown((s) => !s)}>
        {shown ? "◡" : "◉"}
      </button>
    </span>
  );
}
