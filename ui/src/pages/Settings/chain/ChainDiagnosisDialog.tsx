import { useState } from "react";
import { errorText } from "../../../api/client";
import { diagnoseChain } from "../../../api/latency";
import type { ChainDiagnosis, ProxyChain } from "../../../api/types";
import { Dialog } from "../../../components/Dialog";
import { ErrorDialog } from "../../../components/ErrorDialog";
import { GlassButton } from "../../../components/GlassButton";
import { Spinner } from "../../../components/Spinner";
import { useI18n } from "../../../i18n/LocaleProvider";
import { PoolGlyph } from "./ChainParts";

// The public-IP service the program probes through the whole chain.
const EXIT_SERVICE = "tarvex";

function ResultCell({ ms, error, stale, className = "" }: { ms?: number | null; error?: string | null; stale?: boolean; className?: string }) {
  const { t } = useI18n();
  if (stale) {
    return (
      <span className={`chain-diag-cell bad ${className}`} title={t("rules.nodeStale")}>
        ✗ {t("rules.nodeStale")}
      </span>
    );
  }
  if (typeof ms === "number") return <span className={`chain-diag-cell ok ${className}`}>{ms} ms</span>;
  if (error) {
    return (
      <span className={`chain-diag-cell bad ${className}`} title={error}>
        ✗
      </span>
    );
  }
  return <span className={`chain-diag-cell ${className}`}>—</span>;
}

/** Probes each hop alone and the chain up to it, then the exit. */
export function ChainDiagnosisDialog({ chain, onClose }: { chain: ProxyChain; onClose: () => void }) {
  const { t } = useI18n();
  const [result, setResult] = useState<ChainDiagnosis | null>(null);
  const [running, setRunning] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const run = async () => {
    setError(null);
    setRunning(true);
    try {
      setResult(await diagnoseChain(chain.id));
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setRunning(false);
    }
  };

  const hops = result?.hops ?? [];
  const exit = result?.exit;
  const geo = exit?.geo ?? null;
  const place = geo ? [geo.country, geo.region, geo.city].filter((part) => part).join(" · ") : "";
  const asn = geo ? [geo.asn, geo.asnOrganization].filter((part) => part !== undefined && part !== null && part !== "").join(" · ") : "";
  return (
    <>
      <Dialog className="chain-diag-modal" title={t("chain.diagTitle", { name: chain.name })} onClose={onClose}>
        <div className="modal-body">
          <div className="chain-diag-table">
            <div className="chain-diag-row chain-diag-head">
              <span>{t("chain.diagHop")}</span>
              <span>{t("chain.diagSolo")}</span>
              <span>{t("chain.diagChained")}</span>
            </div>
            {running && (
              <div className="chain-diag-loading">
                <Spinner />
                {t("chain.diagRunning")}
              </div>
            )}
            {!running && !result && <div className="chain-diag-idle muted">{t("chain.diagIdle")}</div>}
            {hops.map((hop, index) => {
              const whole = index === hops.length - 1;
              return (
                <div key={index} className={`chain-diag-row${whole ? " whole" : ""}`}>
                  <span className="chain-diag-hop">
                    <span className="chain-diag-order">{index + 1}</span>
                    {hop.kind === "pool" && <PoolGlyph />}
                    <span className={`chain-diag-label${hop.stale ? " stale" : ""}`} title={hop.label}>
                      {hop.label}
                    </span>
                    {whole && <span className="chain-diag-exit">{t("chain.diagExit")}</span>}
                  </span>
                  <ResultCell ms={hop.soloMs} error={hop.soloError} stale={hop.stale} />
                  <ResultCell ms={hop.chainedMs} error={hop.chainedError} stale={hop.stale} />
                </div>
              );
            })}
          </div>
          {exit && (
            <div className="chain-diag-exit-block">
              <div className="chain-diag-exit-row">
                <span className="chain-diag-exit-label">{EXIT_SERVICE}</span>
                <ResultCell ms={exit.tarvexMs} error={exit.tarvexError} />
              </div>
              <div className="chain-diag-exit-row">
                <span className="chain-diag-exit-label">{t("chain.diagRealExit")}</span>
                {geo ? (
                  <span className="chain-diag-cell ok chain-diag-exit-ip" title={geo.ip}>
                    {geo.ip}
                  </span>
                ) : (
                  <ResultCell error={exit.ipError} />
                )}
              </div>
              {geo && (
                <div className="chain-diag-geo">
                  {geo.countryCode && (
                    <span className="chain-diag-geo-cc" title={geo.country ?? undefined}>
                      {geo.countryCode.toUpperCase()}
                    </span>
                  )}
                  <span className="chain-diag-geo-place">{place}</span>
                  {asn !== "" && (
                    <span className="chain-diag-geo-asn" title={geo.organization ?? undefined}>
                      {asn}
                    </span>
                  )}
                  {geo.timezone && <span className="chain-diag-geo-tz">{geo.timezone}</span>}
                </div>
              )}
            </div>
          )}
          <p className="chain-diag-hint muted">{t("chain.diagHint")}</p>
        </div>
        <div className="modal-footer">
          <GlassButton variant="primary" disabled={running} onClick={run}>
            {running ? t("chain.diagRunning") : result ? t("chain.diagRerun") : t("chain.diagStart")}
          </GlassButton>
          <GlassButton onClick={onClose}>{t("common.close")}</GlassButton>
        </div>
      </Dialog>
      {error !== null && <ErrorDialog message={error} onClose={() => setError(null)} />}
    </>
  );
}
