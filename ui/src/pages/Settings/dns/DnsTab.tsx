import { useEffect, useState } from "react";
import { errorText } from "../../../api/client";
import { diagnoseDns, getDnsSettings } from "../../../api/dns";
import type { DnsDiagnosisReport, DnsDiagnosisResult, DnsSettings } from "../../../api/types";
import { ErrorDialog } from "../../../components/ErrorDialog";
import { Field } from "../../../components/Field";
import { GlassButton } from "../../../components/GlassButton";
import { GlassSwitchControl } from "../../../components/GlassSwitchControl";
import { SegmentedControl } from "../../../components/SegmentedControl";
import { useI18n } from "../../../i18n/LocaleProvider";
import { DnsModal, DnsSettingRow } from "./DnsSettingRow";
import {
  BUILTIN_DIAG_DOMAINS,
  MAX_CUSTOM_DIAG_DOMAINS,
  formatDnsAnswer,
  loadCustomDomains,
  normalizeDiagDomain,
  parseBypass,
  parseRemoteDns,
  storeCustomDomains,
} from "./dnsText";
import { useDnsSettings } from "./useDnsSettings";
import "./dns.css";
import { NamedInput } from "../../../components/NamedInput";

type Final = "local" | "domestic" | "remote";
const FINALS: ReadonlyArray<Final> = ["local", "domestic", "remote"];

/** The DNS tab: resolver settings that save at once, and the per-domain diagnosis. */
export function DnsTab() {
  const { t } = useI18n();
  const { settings, setSettings, error, setError, saving, save } = useDnsSettings();
  const [dialog, setDialog] = useState<"fakeip" | "remote" | null>(null);

  useEffect(() => {
    let live = true;
    getDnsSettings().then(
      (loaded) => live && setSettings(loaded),
      (failure: unknown) => live && setError(errorText(failure)),
    );
    return () => {
      live = false;
    };
  }, [setError, setSettings]);

  if (!settings) {
    if (error) return <ErrorDialog message={error} onClose={() => setError(null)} />;
    return <div className="page empty">{t("common.loading")}</div>;
  }

  const final: Final = FINALS.includes(settings.dns_final as Final) ? (settings.dns_final as Final) : "remote";
  const remote = settings.remote_dns ?? [];
  return (
    <div className="settings-embed dns-page">
      {error && <ErrorDialog message={error} onClose={() => setError(null)} />}
      <div className="dns-stack dns-grid dns-section-settings">
        <section className="card dns-panel dns-cell dns-cell-general">
          <div className="dns-panel-body dns-general-body">
            <DnsSettingRow title={t("dns.hijack")} desc={t("dns.hijackDesc")}>
              <GlassSwitchControl checked={settings.hijack} disabled={saving} title={t("dns.hijack")} onChange={(hijack) => void save({ ...settings, hijack })} />
            </DnsSettingRow>
            <DnsSettingRow title={t("dns.defaultResolve")} desc={t("dns.defaultResolveDesc")}>
              <SegmentedControl
                value={final}
                disabled={saving}
                ariaLabel={t("dns.defaultResolve")}
                options={[
                  { value: "local", label: t("dns.finalLocal") },
                  { value: "domestic", label: t("dns.finalDomestic") },
                  { value: "remote", label: t("dns.finalRemote") },
                ]}
                onChange={(dns_final) => void save({ ...settings, dns_final })}
              />
            </DnsSettingRow>
            <DnsSettingRow title={t("dns.remoteDns")} desc={t("dns.remoteDnsDesc")}>
              <span className="dns-remote-pool-label">{remote.length > 0 ? t("dns.remoteDnsCustom", { n: remote.length }) : t("dns.remoteDnsBuiltin")}</span>
              <GlassButton disabled={saving} title={t("dns.remoteDnsOptions")} aria-label={t("dns.remoteDnsOptions")} onClick={() => setDialog("remote")}>
                ⋯
              </GlassButton>
            </DnsSettingRow>
            <DnsSettingRow title={t("dns.cache")} desc={t("dns.cacheDesc")}>
              <GlassSwitchControl checked={settings.cache} disabled={saving} title={t("dns.cache")} onChange={(cache) => void save({ ...settings, cache })} />
            </DnsSettingRow>
            <DnsSettingRow title="FakeIP" desc={t("dns.fakeipDesc")}>
              <div className="dns-fakeip-controls">
                <GlassButton disabled={saving} title={t("dns.fakeipOptions")} aria-label={t("dns.fakeipOptions")} onClick={() => setDialog("fakeip")}>
                  ⋯
                </GlassButton>
                <GlassSwitchControl
                  checked={settings.fake_ip.enabled}
                  disabled={saving}
                  title="FakeIP"
                  onChange={(enabled) => void save({ ...settings, fake_ip: { ...settings.fake_ip, enabled } })}
                />
              </div>
            </DnsSettingRow>
          </div>
        </section>
        <DiagnosisCard onError={setError} />
      </div>
      {dialog === "remote" && <RemoteDnsDialog settings={settings} saving={saving} save={save} onClose={() => setDialog(null)} />}
      {dialog === "fakeip" && <FakeIpDialog settings={settings} saving={saving} save={save} onClose={() => setDialog(null)} />}
    </div>
  );
}

interface DialogProps {
  settings: DnsSettings;
  saving: boolean;
  save: (next: DnsSettings) => Promise<boolean>;
  onClose: () => void;
}

function RemoteDnsDialog({ settings, saving, save, onClose }: DialogProps) {
  const { t } = useI18n();
  const [text, setText] = useState((settings.remote_dns ?? []).join("\n"));
  const [error, setError] = useState<string | null>(null);
  const submit = async () => {
    const parsed = parseRemoteDns(text);
    if (!parsed.ok) {
      setError(parsed.error === "max" ? t("dns.remoteDnsMax") : t("dns.remoteDnsInvalid", { v: parsed.value }));
      return;
    }
    setError(null);
    if (await save({ ...settings, remote_dns: parsed.list })) onClose();
  };
  return (
    <DnsModal title={t("dns.remoteDnsOptions")} className="dns-fakeip-modal" onClose={onClose}>
      <div className="modal-body">
        <Field className="dns-field" label={t("dns.remoteDns")}>
          {(id) => (
            <textarea
              id={id}
              rows={4}
              value={text}
              placeholder={"https://1.1.1.1/dns-query\nhttps://8.8.8.8/dns-query"}
              spellCheck={false}
              onChange={(event) => {
                setText(event.target.value);
                setError(null);
              }}
            />
          )}
        </Field>
        <p className="dns-remote-hint">{t("dns.remoteDnsHint")}</p>
        {error && <p className="dns-remote-error">{error}</p>}
      </div>
      <DialogFooter saving={saving} onClose={onClose} onSave={() => void submit()} />
    </DnsModal>
  );
}

/** Cancel and Save of a resolver dialog; Save sends the form, both wait while it saves. */
function DialogFooter({ saving, onClose, onSave }: { saving: boolean; onClose: () => void; onSave: () => void }) {
  const { t } = useI18n();
  return (
    <div className="modal-footer dns-fakeip-modal-actions">
      <GlassButton disabled={saving} onClick={onClose}>
        {t("common.cancel")}
      </GlassButton>
      <GlassButton variant="primary" disabled={saving} onClick={onSave}>
        {t("common.save")}
      </GlassButton>
    </div>
  );
}

function FakeIpDialog({ settings, saving, save, onClose }: DialogProps) {
  const { t } = useI18n();
  const [pool, setPool] = useState(settings.fake_ip.inet4_range);
  const [ipv6, setIpv6] = useState(settings.fake_ip.inet6_enabled);
  const [bypass, setBypass] = useState(settings.fake_ip.bypass.join("\n"));
  const submit = async () => {
    const inet4 = pool.trim();
    const fake_ip = {
      ...settings.fake_ip,
      inet4_range: inet4 === "" ? settings.fake_ip.inet4_range : inet4,
      inet6_enabled: ipv6,
      bypass: parseBypass(bypass),
    };
    if (await save({ ...settings, fake_ip })) onClose();
  };
  return (
    <DnsModal title={t("dns.fakeipOptions")} className="dns-fakeip-modal" onClose={onClose}>
      <div className="modal-body">
        <Field className="dns-field" label={t("dns.ipv4Pool")}>
          {(id) => <input id={id} value={pool} spellCheck={false} onChange={(event) => setPool(event.target.value)} />}
        </Field>
        <DnsSettingRow title={t("dns.ipv6Fakeip")} desc={t("dns.ipv6FakeipDesc")}>
          <GlassSwitchControl checked={ipv6} title={t("dns.ipv6Fakeip")} onChange={setIpv6} />
        </DnsSettingRow>
        <Field className="dns-field" label={t("dns.bypassSuffix")}>
          {(id) => (
            <textarea id={id} rows={4} value={bypass} placeholder={"local\nlan\ninternal"} spellCheck={false} onChange={(event) => setBypass(event.target.value)} />
          )}
        </Field>
      </div>
      <DialogFooter saving={saving} onClose={onClose} onSave={() => void submit()} />
    </DnsModal>
  );
}

const CORE_NAMES: Record<string, string> = { singbox: "sing-box", mihomo: "mihomo", xray: "Xray" };

function DiagnosisCard({ onError }: { onError: (text: string | null) => void }) {
  const { t } = useI18n();
  const [custom, setCustom] = useState<string[]>(() => loadCustomDomains());
  const [input, setInput] = useState("");
  const [report, setReport] = useState<DnsDiagnosisReport | null>(null);
  const [running, setRunning] = useState(false);
  const [testing, setTesting] = useState<string | null>(null);
  const domains = [...BUILTIN_DIAG_DOMAINS, ...custom];

  const keep = (next: string[]) => {
    setCustom(next);
    storeCustomDomains(next);
  };
  const add = () => {
    const domain = normalizeDiagDomain(input);
    setInput("");
    if (domain === "" || domains.includes(domain) || custom.length >= MAX_CUSTOM_DIAG_DOMAINS) return;
    keep([...custom, domain]);
  };
  const remove = (domain: string) => {
    keep(custom.filter((d) => d !== domain));
    setReport((old) => old && { ...old, results: old.results.filter((r) => r.domain !== domain) });
  };
  const runAll = async () => {
    setRunning(true);
    onError(null);
    try {
      setReport(await diagnoseDns(domains));
    } catch (failure) {
      onError(errorText(failure));
    } finally {
      setRunning(false);
    }
  };
  const testOne = async (domain: string) => {
    if (running || testing) return;
    setTesting(domain);
    onError(null);
    try {
      const answer = await diagnoseDns([domain]);
      setReport((old) => (old ? { ...answer, results: [...old.results.filter((r) => r.domain !== domain), ...answer.results] } : answer));
    } catch (failure) {
      onError(errorText(failure));
    } finally {
      setTesting(null);
    }
  };

  return (
    <section className="card dns-panel dns-cell dns-cell-diag">
      <div className="dns-panel-head">
        <h2>{t("dns.diagTitle")}</h2>
        <p>{t("dns.diagDesc")}</p>
      </div>
      <div className="dns-diag-toolbar">
        <form
          className="dns-diag-add"
          onSubmit={(event) => {
            event.preventDefault();
            add();
          }}
        >
          <NamedInput
            value={input}
            placeholder={t("dns.domainPh")}
            autoCapitalize="off"
            autoCorrect="off"
            spellCheck={false}
            onChange={(event) => setInput(event.target.value)}
          />
          <GlassButton type="submit" disabled={running || input.trim() === ""}>
            {t("dns.addDomain")}
          </GlassButton>
        </form>
        <GlassButton variant="primary" icon="⌕" className="dns-diag-run-btn" disabled={running} onClick={() => void runAll()}>
          {running ? t("dns.diagRunning") : t("dns.diagRun")}
        </GlassButton>
      </div>
      {report && (
        <div className="dns-diag-meta">
          <span>{CORE_NAMES[report.core_type] ?? report.core_type}</span>
          <span className={`dns-diag-run${report.running ? " on" : ""}`}>{report.running ? t("dns.coreRunning") : t("dns.coreStopped")}</span>
          {report.notes.map((note) => (
            <span key={note} className="dns-diag-note">
              {note}
            </span>
          ))}
        </div>
      )}
      <table className="dns-diag-table" aria-label={t("dns.diagTitle")}>
        <thead>
          <tr>
            <th>{t("dns.domainLabel")}</th>
            <th>{t("dns.colStrategy")}</th>
            <th>{t("dns.matchedLabel")}</th>
            <th>{t("dns.serverLabel")}</th>
            <th>{t("dns.coreQuery")}</th>
            <th>
              <span className="visually-hidden">{t("common.actions")}</span>
            </th>
          </tr>
        </thead>
        <tbody>
          {domains.map((domain) => (
            <DiagRow
              key={domain}
              domain={domain}
              result={report?.results.find((r) => r.domain === domain)}
              custom={custom.includes(domain)}
              busy={running || testing === domain}
              tested={testing === domain}
              onTest={() => void testOne(domain)}
              onRemove={() => remove(domain)}
            />
          ))}
        </tbody>
      </table>
    </section>
  );
}

const STRATEGY_KEYS = {
  remote: "dns.stRemote",
  domestic: "dns.stDomestic",
  local: "dns.stLocal",
  block: "dns.stBlock",
  hosts: "dns.stHosts",
  fake_ip: "dns.stFakeip",
} as const;

interface DiagRowProps {
  domain: string;
  result: DnsDiagnosisResult | undefined;
  custom: boolean;
  busy: boolean;
  tested: boolean;
  onTest: () => void;
  onRemove: () => void;
}

function DiagRow({ domain, result, custom, busy, tested, onTest, onRemove }: DiagRowProps) {
  const { t } = useI18n();
  const path = result?.path ?? null;
  const query = result?.query ?? null;
  const leak = path?.strategy === "local" || path?.strategy === "domestic";
  const leakTip = path?.strategy === "local" ? t("dns.leakRiskLocal") : path?.strategy === "domestic" ? t("dns.leakRiskDomestic") : (path?.note ?? undefined);

  let queryCell = <span className="muted">{result?.query_note ?? "—"}</span>;
  if (query) {
    if (query.error !== null) {
      queryCell = (
        <span className="dns-diag-fail" title={query.error}>
          ✕ {query.status_text || "ERROR"}
        </span>
      );
    } else {
      const first = query.answers[0];
      const more = query.answers.length > 1 ? ` +${query.answers.length - 1}` : "";
      const text = `${query.status_text || "OK"}${first ? ` · ${first.data}` : ""} · ${query.elapsed_ms} ms${more}`;
      const tip = query.answers.map(formatDnsAnswer).join("\n") || (result?.query_note ?? "");
      queryCell = (
        <span className={query.ok ? "dns-diag-ok" : "dns-diag-fail"} title={tip}>
          {text}
        </span>
      );
    }
  }

  return (
    <tr className="dns-diag-tr" data-domain={domain}>
      <td className="dns-diag-td-domain mono">{domain}</td>
      <td>
        {path ? (
          <span className="dns-diag-strategy-inner">
            <span className={`dns-diag-pill ${path.strategy}${leak ? " leak" : ""}`} title={leakTip}>
              {leak ? "⚠ " : ""}
              {t(STRATEGY_KEYS[path.strategy])}
            </span>
            {path.approx && (
              <span className="dns-diag-approx" title={t("dns.approxTag")}>
                {t("dns.approxTag")}
              </span>
            )}
          </span>
        ) : (
          "—"
        )}
      </td>
      <td className="dns-diag-matched" title={path?.matched_by}>
        {path?.matched_by ?? "—"}
      </td>
      <td className="dns-diag-server mono" title={path?.servers.join("\n")}>
        {path?.servers[0] ?? "—"}
      </td>
      <td className="dns-diag-query">{queryCell}</td>
      <td>
        <span className="dns-diag-actions-inner">
          <button type="button" className="icon-btn" title={t("dns.test")} aria-label={t("names.dnsTest", { name: domain })} disabled={busy} onClick={onTest}>
            {tested ? "…" : "⌕"}
          </button>
          {custom && (
            <button type="button" className="icon-btn" title={t("dns.removeDomain")} aria-label={t("dns.removeDomain")} disabled={busy} onClick={onRemove}>
              ×
            </button>
          )}
        </span>
      </td>
    </tr>
  );
}
