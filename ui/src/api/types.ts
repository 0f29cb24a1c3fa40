// The records the program's commands and events exchange with the UI, as the
// program writes them (snake_case fields). Fields the UI does not read yet are
// left open; the pages that read them add them here.

export type CoreKind = "singbox" | "xray" | "mihomo";
export type CaptureMode = "off" | "system" | "tun";
export type OutboundMode = "rule" | "global" | "direct";
export type CoreState = "stopped" | "starting" | "running" | "stopping" | "error";
export type AutoSelectMode = "off" | "smart" | "kernel";
export type TrayIconStyle =
  | "badge"
  | "mark"
  | "ghost"
  | "buddy"
  | "danger"
  | "danger2"
  | "ghost2"
  | "faceid"
  | "saturn"
  | "saturn_classic";

export interface ExtraInbound {
  id: string;
  kind: "mixed" | "http";
  port: number;
  allow_lan: boolean;
}

export interface ProtocolCoreItem {
  protocol: string;
  core: string;
}

export interface AppSettings {
  locale?: string;
  theme?: string;
  accent?: string;
  glow_color?: string;
  hero_style?: string;
  glass_frost?: boolean;
  mixed_port: number;
  allow_lan?: boolean;
  api_port: number;
  api_secret_enabled?: boolean;
  clash_api_secret?: string | null;
  probe_url?: string;
  tun_enabled?: boolean;
  tun_stack?: string;
  tun_ipv6_enabled?: boolean;
  block_quic?: boolean;
  bypass_lan?: boolean;
  extra_inbounds?: ExtraInbound[];
  close_to_tray?: boolean;
  launch_at_login?: boolean;
  silent_start?: boolean;
  auto_start_proxy?: boolean;
  close_connections_on_switch?: boolean;
  find_process?: boolean;
  unload_ui_on_tray?: boolean;
  tray_icon?: TrayIconStyle;
  route_final?: string;
  mix_mode?: boolean;
  runtime_source?: string;
  current_node_id?: string | null;
  core_type?: CoreKind;
  auto_select?: AutoSelectMode;
  smart_switch?: boolean;
  multi_core_enabled?: boolean;
  protocol_cores?: ProtocolCoreItem[];
  sidecar_port?: number;
  tls_fragment_singbox?: boolean;
  tls_fragment_xray?: boolean;
  [key: string]: unknown;
}

/** The camelCase keys of `update_settings`, in the order they are sent. */
export const SETTINGS_PATCH_KEYS = [
  "mixedPort",
  "allowLan",
  "apiPort",
  "apiSecretEnabled",
  "extraInbounds",
  "probeUrl",
  "tunEnabled",
  "tunStack",
  "tunIpv6Enabled",
  "blockQuic",
  "bypassLan",
  "closeToTray",
  "launchAtLogin",
  "silentStart",
  "autoStartProxy",
  "closeConnectionsOnSwitch",
  "locale",
  "theme",
  "accent",
  "glowColor",
  "heroStyle",
  "glassFrost",
  "trayIcon",
  "unloadUiOnTray",
  "smartSwitch",
  "autoSelect",
  "routeFinal",
  "findProcess",
  "multiCoreEnabled",
  "tlsFragmentSingbox",
  "tlsFragmentXray",
  "protocolCores",
  "sidecarPort",
] as const;

export type SettingsPatchKey = (typeof SETTINGS_PATCH_KEYS)[number];

export interface SettingsPatchValues {
  mixedPort: number;
  allowLan: boolean;
  apiPort: number;
  apiSecretEnabled: boolean;
  extraInbounds: ExtraInbound[];
  probeUrl: string;
  tunEnabled: boolean;
  tunStack: string;
  tunIpv6Enabled: boolean;
  blockQuic: boolean;
  bypassLan: boolean;
  closeToTray: boolean;
  launchAtLogin: boolean;
  silentStart: boolean;
  autoStartProxy: boolean;
  closeConnectionsOnSwitch: boolean;
  locale: string;
  theme: string;
  accent: string;
  glowColor: string;
  heroStyle: string;
  glassFrost: boolean;
  trayIcon: TrayIconStyle;
  unloadUiOnTray: boolean;
  smartSwitch: boolean;
  autoSelect: AutoSelectMode;
  routeFinal: string;
  findProcess: boolean;
  multiCoreEnabled: boolean;
  tlsFragmentSingbox: boolean;
  tlsFragmentXray: boolean;
  protocolCores: ProtocolCoreItem[];
  sidecarPort: number;
}

/** A partial settings change; null leaves the setting unchanged. */
export type SettingsPatch = { [K in SettingsPatchKey]?: SettingsPatchValues[K] | null };

export interface ProxyStatus {
  running: boolean;
  core_state: CoreState;
  system_proxy?: boolean;
  tun_enabled?: boolean;
  capture_mode?: CaptureMode;
  outbound_mode?: OutboundMode;
  mixed_port?: number;
  current_node_id?: string | null;
  error?: string | null;
  config_path?: string | null;
  upload_speed?: number;
  download_speed?: number;
  upload_total?: number;
  download_total?: number;
  connections?: number;
  smart_switch?: boolean;
  auto_select?: string;
  core_started_at?: number | null;
  runtime_source?: string;
  runtime_profile_id?: string | null;
  runtime_profile_name?: string | null;
  custom_inbound_port?: number | null;
  core_memory_bytes?: number | null;
  core_type?: string;
  core_elevated?: boolean;
  sidecar_running?: boolean;
  sidecar_kinds?: string[];
  skipped_rules?: SkippedRule[];
  [key: string]: unknown;
}

/** A rule the running configuration left out (its chain could not be built), and why. */
export interface SkippedRule {
  kind: "rule" | "rule_set";
  name: string;
  reason: string;
}

export interface ConfigPreview {
  path: string;
  selected_tag: string;
  outbound_count: number;
  mixed_port: number;
  api_port: number;
  preview: string;
}

export interface ConfigApplyStatus {
  status: "restarting" | "ready" | "error" | string;
  error?: string | null;
}

export interface TlsView {
  enabled?: boolean;
  server_name?: string | null;
  insecure?: boolean;
  alpn?: string[] | null;
  utls_fingerprint?: string | null;
  reality_public_key?: string | null;
  reality_short_id?: string | null;
}

export interface TransportView {
  type: string;
  [key: string]: unknown;
}

export interface NodeView {
  id: string;
  name: string;
  protocol: string;
  server: string;
  port: number;
  tls?: TlsView | null;
  transport?: TransportView | null;
  udp?: boolean | null;
  config?: Record<string, unknown>;
  source?: string | null;
  raw?: string | null;
  latency_ms?: number | null;
  latency_at?: string | number | null;
  latency_method?: string | null;
  subscription_id?: string | null;
  subscription_name?: string | null;
  favorite?: boolean;
  [key: string]: unknown;
}

export type ProxyNode = NodeView;

export interface NodeListPage {
  nodes: NodeView[];
  total: number;
  offset: number;
}

/** The node form; its fields are the program's camelCase draft keys. */
export type ManualNodeDraft = Record<string, unknown>;

export type PoolMode =
  | { mode: "explicit"; node_ids: string[] }
  | { mode: "keyword"; include: string[]; exclude: string[] };

/** The mode is nested under its own key, tagged by its own "mode". */
export interface NodePool {
  id: string;
  name: string;
  mode: PoolMode;
}

export type ChainHop = { kind: "node"; node_id: string } | { kind: "pool"; pool_id: string };

export interface ProxyChain {
  id: string;
  name: string;
  hops: ChainHop[];
}

export interface SubscriptionTraffic {
  upload: number;
  download: number;
  total: number;
  quota_remaining: number;
  expire?: number | null;
  expire_text?: string | null;
}

export interface SubscriptionSummary {
  id: string;
  name: string;
  source_kind: "url" | "file" | "text" | "node" | "custom" | string;
  source_display?: string;
  custom_kind?: CoreKind;
  last_update?: number | null;
  node_count: number;
  enabled: boolean;
  format?: string | null;
  skipped_count?: number;
  auto_update?: boolean;
  auto_update_interval_min?: number;
  traffic?: SubscriptionTraffic | null;
  node_summary?: unknown;
  [key: string]: unknown;
}

export interface SubscriptionDetail extends SubscriptionSummary {
  url?: string | null;
  path?: string | null;
  content?: string;
  uri?: string;
  node?: ManualNodeDraft;
  via_proxy?: boolean;
  user_agent?: string | null;
}

export interface SkippedEntry {
  name?: string | null;
  reason: string;
}

export interface ImportResult {
  subscription: SubscriptionSummary;
  node_count: number;
  skipped_count: number;
  skipped?: SkippedEntry[];
  /** Nodes read in a way of their own (a TCP header no core sends read as plain TCP), each with what was done. */
  notes?: ImportNote[];
}

export interface ImportNote {
  name: string;
  note: string;
}

export interface SubscriptionUrl {
  id: string;
  url: string;
}

export interface UnsupportedEntry {
  name: string;
  type_label: string;
  reason: string;
}

export interface SubscriptionCoreSupport {
  format: string;
  total_entries: number;
  recognized: number;
  cores: Record<CoreKind, number>;
  unsupported: Record<CoreKind, UnsupportedEntry[]>;
  skipped: SkippedEntry[];
}

export interface AppLogEntry {
  id: number;
  ts_ms: number;
  level: "trace" | "debug" | "info" | "warn" | "error";
  target: string;
  message: string;
}

export interface AppLogPage {
  entries: AppLogEntry[];
  cursor: number;
}

export interface CoreLogTail {
  path: string | null;
  lines: string[];
}

export interface HostsEntry {
  id: string;
  enabled?: boolean;
  domain: string;
  addr: string;
}

export type DnsAction = "local" | "domestic" | "remote" | "block";
export type DomainMatcher = "domain" | "domain_suffix" | "domain_keyword";

export interface DnsRule {
  id: string;
  enabled: boolean;
  matcher: DomainMatcher;
  payload: string;
  action: { kind: DnsAction };
}

export interface FakeIpConfig {
  enabled: boolean;
  inet4_range: string;
  inet6_enabled: boolean;
  inet6_range: string;
  bypass: string[];
}

export interface DnsRuleSet {
  id: string;
  name: string;
  kind: "dns" | "hosts";
  builtin: boolean;
  read_only: boolean;
  enabled: boolean;
  dns_rules: DnsRule[];
  hosts: HostsEntry[];
}

/** The whole DNS settings record; fields the page does not edit go back as read. */
export interface DnsSettings {
  enabled: boolean;
  rules_enabled: boolean;
  rules: DnsRule[];
  fake_ip: FakeIpConfig;
  hosts: { enabled: boolean; include_system: boolean; entries: HostsEntry[] };
  rule_sets: DnsRuleSet[];
  unified_rules: boolean;
  hijack: boolean;
  cache: boolean;
  dns_final: string;
  remote_dns?: string[];
}

export type DnsPathStrategy = "remote" | "domestic" | "local" | "block" | "hosts" | "fake_ip";

export interface DnsPathExplanation {
  strategy: DnsPathStrategy;
  servers: string[];
  via_proxy: boolean;
  matched_by: string;
  approx: boolean;
  note: string | null;
}

export interface DnsAnswerRow {
  name: string;
  type: number;
  ttl: number;
  data: string;
}

export interface DnsLiveQuery {
  ok: boolean;
  status_code: number;
  status_text: string;
  answers: DnsAnswerRow[];
  elapsed_ms: number;
  error: string | null;
}

export interface DnsDiagnosisResult {
  domain: string;
  path: DnsPathExplanation | null;
  query: DnsLiveQuery | null;
  query_note: string | null;
}

export interface DnsDiagnosisReport {
  core_type: string;
  running: boolean;
  runtime_source: string;
  results: DnsDiagnosisResult[];
  notes: string[];
}

export type RuleTarget = "direct" | "proxy" | "block" | "node" | "smart" | "chain";
export type RuleSetStrategy = "proxy" | "direct" | "block" | "node" | "filter" | "chain" | "smart";
export type RuleSetDnsStrategy = "local" | "domestic" | "remote";

export interface Rule {
  id: string;
  ord: number;
  type: string;
  payload: string;
  target: RuleTarget;
  enabled: boolean;
  node_id?: string | null;
  node_name?: string | null;
  smart_include?: string[];
  smart_exclude?: string[];
  chain_id?: string | null;
  chain_name?: string | null;
}

export interface RuleSetSummary {
  id: string;
  name: string;
  builtin: boolean;
  rule_count: number;
  enabled: boolean;
  ownership: string;
  strategy: RuleSetStrategy;
  dns_strategy?: RuleSetDnsStrategy;
  resettable?: boolean;
  remote?: Record<string, unknown>;
  [key: string]: unknown;
}

export interface RuleSet {
  id: string;
  name: string;
  rules: Rule[];
  [key: string]: unknown;
}

export interface SaveRuleInput {
  set_id: string | null;
  id: string | null;
  rule_type: string;
  payload: string;
  target: RuleTarget;
  ord: number | null;
  enabled: boolean | null;
  node_id: string | null;
  smart_include: string[] | null;
  smart_exclude: string[] | null;
  chain_id: string | null;
}

export interface RemoteRuleItemsPage {
  total: number;
  offset: number;
  limit: number;
  items: Array<{ index: number; kind: string; summary: string; raw: string; raw_truncated: boolean; complex: boolean }>;
}

/** One connection: a live one, or a finished request of the history. */
export interface ConnectionRecord {
  id: string;
  destination: string;
  host: string;
  network: string;
  conn_type: string;
  node_tag: string;
  node_name: string;
  subscription_name: string;
  chains: string[];
  chains_display: string;
  rule: string;
  rule_payload: string;
  process: string;
  source: string;
  upload: number;
  download: number;
  /** The core's start time text; empty for history entries. */
  start: string;
  /** Milliseconds since the epoch; null for live rows. */
  first_seen: number | null;
  last_seen: number | null;
  closed: boolean;
  closed_at: number | null;
}

export interface ConnectionChanges {
  rows: ConnectionRecord[];
  removed_ids: string[];
  order_ids?: string[] | null;
  order_revision: number;
  revision: number;
  unchanged: boolean;
  full: boolean;
}

export interface RequestHistoryPage {
  entries: ConnectionRecord[];
  cursor: number;
}

export interface LatencyProgress {
  id: string;
  name: string;
  latency_ms?: number | null;
  error?: string | null;
  tested_at?: string | number | null;
  method?: string;
}

export interface LatencyBatchResult {
  results: LatencyProgress[];
  tested: number;
  ok: number;
  failed: number;
  method: string;
}

export interface LatencyResult {
  id: string;
  name: string;
  latency_ms?: number | null;
  latency_at?: string | number | null;
  method?: string | null;
}

export interface ExitIpResult {
  ip: string;
  countryCode: string | null;
  viaProxy: boolean;
  source: string;
}

export interface ChainHopDiagnosis {
  label: string;
  kind: "node" | "pool";
  stale: boolean;
  soloMs?: number | null;
  soloError?: string | null;
  chainedMs?: number | null;
  chainedError?: string | null;
}

export interface ExitGeo {
  ip: string;
  country?: string | null;
  countryCode?: string | null;
  region?: string | null;
  city?: string | null;
  asn?: string | number | null;
  asnOrganization?: string | null;
  organization?: string | null;
  timezone?: string | null;
}

export interface ChainDiagnosis {
  hops: ChainHopDiagnosis[];
  exit: {
    geo: ExitGeo | null;
    ipError?: string | null;
    tarvexMs?: number | null;
    tarvexError?: string | null;
  };
}

export interface NetworkDiagnosis {
  issues: Array<{ id: string; issue: string; suggestion: string }>;
}

export interface SmartSwitchResult {
  switched: boolean;
  from_id?: string | null;
  to_id?: string | null;
  to_name?: string | null;
  probed: number;
  message: string;
}

export interface CoreInfo {
  kind: string;
  name: string;
  installed: boolean;
  version?: string | null;
  path?: string | null;
  platform: string;
  latest_version?: string | null;
  update_available: boolean;
  source: "downloaded" | "bundled" | "missing" | string;
  bundled_version?: string | null;
  factory_version: string;
  /** False while the installed copy is a download no published digest checked. */
  verified?: boolean;
}

export interface CoreUpdateInfo {
  kind: string;
  latest_version: string;
  update_available: boolean;
  asset_name: string;
  size: number;
}

export interface AppUpdateInfo {
  current_version: string;
  latest_version?: string | null;
  update_available: boolean;
  cached: boolean;
  checked_at: number;
}

export interface CoreDownloadResult {
  kind: string;
  version: string;
  path: string;
  asset_name: string;
  platform: string;
  bytes: number;
  verified?: boolean;
}

export interface CoreDownloadProgress {
  kind?: string;
  stage: string;
  downloaded: number;
  total?: number | null;
  percent?: number | null;
  via_proxy?: boolean;
  version?: string;
  /** Null while downloading; from "installing" on, whether a published digest matched. */
  verified?: boolean | null;
}

export interface GeodataFileInfo {
  present: boolean;
  bytes: number;
  modified_at: number;
}

export interface GeodataState {
  geosite: GeodataFileInfo;
  geoip: GeodataFileInfo;
}
