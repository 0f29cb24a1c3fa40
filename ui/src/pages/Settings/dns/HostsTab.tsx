import { useCallback, useEffect, useRef, useState, type KeyboardEvent } from "react";
import { errorText } from "../../../api/client";
import { getDnsSettings, readSystemHosts } from "../../../api/dns";
import type { DnsRuleSet, DnsSettings, HostsEntry } from "../../../api/types";
import { ErrorDialog } from "../../../components/ErrorDialog";
import { Field } from "../../../components/Field";
import { GlassButton } from "../../../components/GlassButton";
import { GlassSwitchControl } from "../../../components/GlassSwitchControl";
import { useRuleSetDrag } from "../../../hooks/useRuleSetDrag";
import { useI18n } from "../../../i18n/LocaleProvider";
import { DnsModal, DnsSettingRow } from "./DnsSettingRow";
import { isIpAddress, normalizeMappingDomain, placeHostsSets, randomId } from "./dnsText";
import { useDnsSettings } from "./useDnsSettings";
import "./dns.css";

const SYSTEM_HOSTS = "system-hosts";

function hostsSetsOf(settings: DnsSettings | null): DnsRuleSet[] {
  return settings ? settings.rule_sets.filter((set) => set.kind === "hosts") : [];
}

interface MappingDraft {
  id: string | null;
  domain: string;
  addr: string;
  enabled: boolean;
}

/** The hosts tab: ordered sets of domain-to-address mappings, and the system file read-only. */
export function HostsTab() {
  const { t } = useI18n();
  // The program names its system set in one language; the page names it in the page's.
  const setName = (set: { id: string; name: string }) => (set.id === SYSTEM_HOSTS ? t("hosts.systemSetName") : set.name);
  const { settings, setSettings, error, setError, saving, save } = useDnsSettings();
  const [selectedId, setSelectedId] = useState<string | null>(null);
  const [system, setSystem] = useState<HostsEntry[]>([]);
  const [loadingSystem, setLoadingSystem] = useState(false);
  const [newSetName, setNewSetName] = useState<string | null>(null);
  const [mapping, setMapping] = useState<MappingDraft | null>(null);
  // The first field of whichever dialog is open: focus goes there as it opens.
  const firstField = useRef<HTMLInputElement | null>(null);

  const load = useCallback(() => {
    getDnsSettings().then(
      (loaded) => {
        setSettings(loaded);
        const sets = hostsSetsOf(loaded);
        setSelectedId((id) => (id !== null && sets.some((s) => s.id === id) ? id : (sets[0]?.id ?? null)));
      },
      (failure: unknown) => setError(errorText(failure)),
    );
  }, [setError, setSettings]);
  useEffect(load, [load]);

  // The system file is read anew each time its set is selected; a late answer
  // for an earlier selection is dropped.
  const selection = useRef(selectedId);
  selection.current = selectedId;
  useEffect(() => {
    setSystem([]);
    if (selectedId !== SYSTEM_HOSTS) return;
    setLoadingSystem(true);
    readSystemHosts().then(
      (entries) => selection.current === SYSTEM_HOSTS && setSystem(entries),
      (failure: unknown) => setError(errorText(failure)),
    ).finally(() => setLoadingSystem(false));
  }, [selectedId, setError]);

  const sets = hostsSetsOf(settings);
  const selected = sets.find((s) => s.id === selectedId) ?? sets[0] ?? null;

  const replaceSet = (set: DnsRuleSet) => settings && save({ ...settings, rule_sets: settings.rule_sets.map((s) => (s.id === set.id ? set : s)) });

  // The hosts sets in a new order go back into the places hosts sets held,
  // shown at once; a failed save reads the record again.
  const reorder = async (order: DnsRuleSet[]) => {
    if (!settings || saving) return;
    const next = { ...settings, rule_sets: placeHostsSets(settings.rule_sets, order) };
    setSettings(next);
    if (!(await save(next))) load();
  };

  const move = (index: number, by: number) => {
    const target = index + by;
    if (target < 0 || target >= sets.length) return;
    const order = [...sets];
    [order[index], order[target]] = [order[target], order[index]];
    void reorder(order);
  };

  const { drag, onItemPointerDown } = useRuleSetDrag({
    items: sets,
    onReorder: (next, startIds) => {
      if (next.map((s) => s.id).join("\n") !== startIds.join("\n")) void reorder(next);
    },
  });
  const shownSets = drag ? sets.filter((s) => s.id !== drag.id) : sets;
  const listed: Array<DnsRuleSet | "gap"> = [...shownSets];
  if (drag) listed.splice(drag.insertIndex, 0, "gap");

  const createSet = async () => {
    if (!settings || saving || newSetName === null) return;
    const name = newSetName.trim();
    if (name === "") return setError(t("hosts.needSetName"));
    if (sets.some((s) => s.name.toLowerCase() === name.toLowerCase())) return setError(t("hosts.dupSetName", { name }));
    const set: DnsRuleSet = { id: randomId("hosts-set"), name, kind: "hosts", builtin: false, read_only: false, enabled: true, dns_rules: [], hosts: [] };
    if (await save({ ...settings, rule_sets: [...settings.rule_sets, set] })) {
      setSelectedId(set.id);
      setNewSetName(null);
    }
  };

  const deleteSet = async () => {
    if (!settings || !selected || selected.builtin || saving) return;
    if (!window.confirm(t("hosts.deleteSetConfirm", { name: selected.name }))) return;
    const rule_sets = settings.rule_sets.filter((s) => s.id !== selected.id);
    if (await save({ ...settings, rule_sets })) setSelectedId(rule_sets.find((s) => s.kind === "hosts")?.id ?? null);
  };

  const submitMapping = async () => {
    if (!selected || selected.read_only || saving || !mapping) return;
    const domain = normalizeMappingDomain(mapping.domain);
    const addr = mapping.addr.trim();
    if (domain === "") return setError(t("hosts.needDomain"));
    if (!isIpAddress(addr)) return setError(t("hosts.needIp"));
    if (selected.hosts.some((h) => h.id !== mapping.id && h.domain.toLowerCase() === domain)) return setError(t("hosts.dupDomain", { domain }));
    const entry: HostsEntry = { id: mapping.id ?? randomId("host"), enabled: mapping.enabled, domain, addr };
    const hosts = mapping.id ? selected.hosts.map((h) => (h.id === mapping.id ? entry : h)) : [...selected.hosts, entry];
    if (await replaceSet({ ...selected, hosts })) setMapping(null);
  };

  const deleteMapping = (entry: HostsEntry) => {
    if (!selected || saving || !window.confirm(t("hosts.deleteEntryConfirm"))) return;
    void replaceSet({ ...selected, hosts: selected.hosts.filter((h) => h.id !== entry.id) });
  };

  const onItemKey = (event: KeyboardEvent, set: DnsRuleSet, index: number) => {
    if (event.key === "Enter" || event.key === " ") {
      event.preventDefault();
      setSelectedId(set.id);
    } else if (event.key === "ArrowUp" || event.key === "ArrowDown") {
      event.preventDefault();
      move(index, event.key === "ArrowUp" ? -1 : 1);
    }
  };

  const editMapping = (entry: { id: string; domain: string; addr: string; enabled?: boolean }) =>
    setMapping({ id: entry.id, domain: entry.domain, addr: entry.addr, enabled: entry.enabled !== false });

  const errorDialog = error && <ErrorDialog message={error} onClose={() => setError(null)} />;
  if (!settings) return errorDialog || <div className="page empty">{t("common.loading")}</div>;

  return (
    <div className="settings-embed dns-page">
      {errorDialog}
      <div className="dns-stack dns-grid">
        <aside className="card ruleset-list dns-ruleset-nav">
          <GlassButton
            disabled={saving}
            icon="+"
            onClick={() => {
              setNewSetName(t("hosts.setNamePh"));
              setError(null);
            }}
          >
            {t("hosts.newSetBtn")}
          </GlassButton>
          <div className="ruleset-list-head">
            <strong>{t("hosts.listTitle")}</strong>
            <span className="muted">{t("hosts.listHint")}</span>
          </div>
          <div className="ruleset-list-items" role="list" aria-label={t("hosts.listTitle")}>
          {listed.map((set) => {
            if (set === "gap") {
              return <div key="__gap" className="ruleset-drop-gap" aria-hidden="true" style={{ height: drag?.height }} />;
            }
            const index = sets.findIndex((s) => s.id === set.id);
            const count = set.id === SYSTEM_HOSTS ? (selected?.id === SYSTEM_HOSTS ? system.length : 0) : set.hosts.length;
            return (
              <div
                key={set.id}
                role="listitem"
                aria-current={selected?.id === set.id ? "true" : undefined}
                tabIndex={0}
                data-ruleset-id={set.id}
                className={`ruleset-item${selected?.id === set.id ? " selected" : ""}`}
                onClick={() => setSelectedId(set.id)}
                onKeyDown={(event) => onItemKey(event, set, index)}
                onPointerDown={(event) => !saving && onItemPointerDown(set.id, event)}
              >
                <div className="ruleset-item-row">
                  <span className="ruleset-drag" aria-hidden="true">
                    ⋮⋮
                  </span>
                  <span className="ruleset-item-name">{setName(set)}</span>
                  <GlassSwitchControl
                    size="sm"
                    checked={set.enabled}
                    disabled={saving}
                    title={set.enabled ? t("hosts.disableSetTooltip") : t("hosts.enableSetTooltip")}
                    label={t(set.enabled ? "names.hostsSetDisable" : "names.hostsSetEnable", { name: setName(set) })}
                    onClick={(event) => event.stopPropagation()}
                    onChange={(enabled) => void replaceSet({ ...set, enabled })}
                  />
                </div>
                <div className="ruleset-item-meta muted">
                  <span className={set.read_only || set.builtin ? "badge-builtin" : "badge-user"}>{set.read_only || set.builtin ? t("hosts.systemBadge") : t("hosts.userBadge")}</span>
                  {" · "}
                  {t("rules.rulesCount", { n: count })}
                </div>
              </div>
            );
          })}
          </div>
        </aside>
        <div className="dns-stack">
          <section className="card dns-panel">
            <div className="dns-panel-head dns-hosts-toolbar">
              <div>
                <h2>{selected ? setName(selected) : "—"}</h2>
                <p>{selected?.read_only ? t("hosts.readDesc") : t("hosts.mapDesc")}</p>
              </div>
              <div className="dns-list-actions">
                {selected && !selected.read_only && (
                  <GlassButton variant="primary" icon="+" disabled={saving} onClick={() => setMapping({ id: null, domain: "", addr: "", enabled: true })}>
                    {t("hosts.addMappingBtn")}
                  </GlassButton>
                )}
                {selected && !selected.builtin && (
                  <GlassButton variant="danger" icon="⌫" disabled={saving} onClick={() => void deleteSet()}>
                    {t("rules.deleteSet")}
                  </GlassButton>
                )}
              </div>
            </div>
          </section>
          <section className="card dns-panel dns-rule-set-body">
            {!selected ? (
              <p className="muted dns-empty">{t("hosts.emptySets")}</p>
            ) : selected.read_only ? (
              loadingSystem ? (
                <p className="muted dns-empty">{t("dns.loadingSystemHosts")}</p>
              ) : system.length === 0 ? (
                <p className="muted dns-empty">{t("dns.emptySystemHosts")}</p>
              ) : (
                <ul className="dns-list">
                  {system.map((entry) => (
                    <li key={entry.id} className="dns-list-item">
                      <div className="dns-list-body">
                        <div className="dns-list-title">
                          <span className="matcher-pill">{t("dns.readonlyBadge")}</span>
                          <span className="dns-list-name">{entry.domain}</span>
                        </div>
                        <div className="dns-list-addr">→ {entry.addr}</div>
                      </div>
                    </li>
                  ))}
                </ul>
              )
            ) : selected.hosts.length === 0 ? (
              <p className="muted dns-empty">{t("hosts.emptyMappings")}</p>
            ) : (
              <ul className="dns-list">
                {selected.hosts.map((entry) => (
                  <li
                    key={entry.id}
                    className={`dns-list-item${entry.enabled === false ? " off" : ""}`}
                    title={t("hosts.clickEditMapping")}
                    tabIndex={0}
                    onClick={() => editMapping(entry)}
                    onKeyDown={(event) => {
                      if (event.target !== event.currentTarget || (event.key !== "Enter" && event.key !== " ")) return;
                      event.preventDefault();
                      editMapping(entry);
                    }}
                  >
                    <div className="dns-list-body">
                      <div className="dns-list-name">{entry.domain}</div>
                      <div className="dns-list-addr">→ {entry.addr}</div>
                    </div>
                    <div className="dns-list-actions" onClick={(event) => event.stopPropagation()}>
                      <GlassSwitchControl
                        size="sm"
                        checked={entry.enabled !== false}
                        disabled={saving}
                        title={t("hosts.enableMappingTooltip")}
                        onChange={(enabled) => void replaceSet({ ...selected, hosts: selected.hosts.map((h) => (h.id === entry.id ? { ...h, enabled } : h)) })}
                      />
                      <button type="button" className="icon-btn" aria-label={t("hosts.deleteMappingAria")} disabled={saving} onClick={() => deleteMapping(entry)}>
                        ×
                      </button>
                    </div>
                  </li>
                ))}
              </ul>
            )}
          </section>
        </div>
      </div>
      {newSetName !== null && (
        <DnsModal title={t("hosts.newSetModalTitle")} className="dns-fakeip-modal" onClose={() => setNewSetName(null)} initialFocus={firstField}>
          <form
            onSubmit={(event) => {
              event.preventDefault();
              void createSet();
            }}
          >
            <div className="modal-body">
              <Field className="dns-field" label={t("rules.setName")}>
                {(id) => <input id={id} ref={firstField} value={newSetName} onChange={(event) => setNewSetName(event.target.value)} />}
              </Field>
            </div>
            <div className="modal-footer dns-fakeip-modal-actions">
              <GlassButton onClick={() => setNewSetName(null)}>{t("common.cancel")}</GlassButton>
              <GlassButton type="submit" variant="primary" disabled={saving || newSetName.trim() === ""}>
                {saving ? t("common.saving") : t("rules.create")}
              </GlassButton>
            </div>
          </form>
        </DnsModal>
      )}
      {mapping && (
        <DnsModal
          title={mapping.id ? t("hosts.editMappingTitle") : t("hosts.addMappingTitle")}
          className="dns-fakeip-modal"
          onClose={() => setMapping(null)}
          initialFocus={firstField}
        >
          <form
            onSubmit={(event) => {
              event.preventDefault();
              void submitMapping();
            }}
          >
            <div className="modal-body">
              <Field className="dns-field" label={t("dns.domainLabel")}>
                {(id) => (
                  <input
                    id={id}
                    ref={firstField}
                    value={mapping.domain}
                    placeholder="nas.home.arpa"
                    spellCheck={false}
                    onChange={(event) => setMapping({ ...mapping, domain: event.target.value })}
                  />
                )}
              </Field>
              <Field className="dns-field" label={t("dns.ipLabel")}>
                {(id) => (
                  <input
                    id={id}
                    value={mapping.addr}
                    placeholder={t("hosts.ipPlaceholder")}
                    spellCheck={false}
                    onChange={(event) => setMapping({ ...mapping, addr: event.target.value })}
                  />
                )}
              </Field>
              <DnsSettingRow title={t("rules.enabled")}>
                <GlassSwitchControl checked={mapping.enabled} title={t("rules.enabled")} onChange={(enabled) => setMapping({ ...mapping, enabled })} />
              </DnsSettingRow>
            </div>
            <div className="modal-footer dns-fakeip-modal-actions">
              <GlassButton onClick={() => setMapping(null)}>{t("common.cancel")}</GlassButton>
              <GlassButton type="submit" variant="primary" disabled={saving || mapping.domain.trim() === "" || mapping.addr.trim() === ""}>
                {saving ? t("common.saving") : t("common.save")}
              </GlassButton>
            </div>
          </form>
        </DnsModal>
      )}
    </div>
  );
}
