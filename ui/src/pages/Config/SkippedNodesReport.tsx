import { useEffect, useRef, useState, type ReactNode } from "react";
import { getAppVersion } from "../../api/app";
import type { ImportNote, SkippedEntry } from "../../api/types";
import { Dialog } from "../../components/Dialog";
import { GlassButton } from "../../components/GlassButton";
import { useI18n } from "../../i18n/LocaleProvider";
import { copyText } from "../../lib/clipboard";
import { entryName, notedTotal, skippedReportText, skippedTotal, type SkippedBlock } from "./skippedReport";

const COPIED_MS = 1500;

/** A copy button's "Copied" flag, shown for a moment after each copy. */
export function useCopied(): [boolean, (text: string) => void] {
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(
    () => () => {
      if (timer.current) clearTimeout(timer.current);
    },
    [],
  );
  const copy = (text: string) => {
    // copyText falls back to the document's copy command; a refusal there too shows nothing.
    void copyText(text)
      .catch(() => undefined)
      .then(() => {
        setCopied(true);
        if (timer.current) clearTimeout(timer.current);
        timer.current = setTimeout(() => setCopied(false), COPIED_MS);
      });
  };
  return [copied, copy];
}

/** A report dialog: a heading with the close button, the report, and its footer buttons. */
export function ReportFrame({
  className,
  heading,
  titleId,
  onClose,
  footer,
  children,
}: {
  className: string;
  heading: ReactNode;
  /** Names the dialog by its heading. */
  titleId?: string;
  onClose: () => void;
  footer: ReactNode;
  children: ReactNode;
}) {
  return (
    <Dialog className={className} title={heading} titleId={titleId} onClose={onClose} onBody>
      <div className="modal-body">{children}</div>
      <div className="modal-footer">{footer}</div>
    </Dialog>
  );
}

/** Entries left out, each by its name and the reason. */
export function SkippedEntryList({ entries }: { entries: readonly SkippedEntry[] }) {
  const { t } = useI18n();
  return (
    <ul className="skipped-report-list">
      {entries.map((entry, index) => (
        <li key={index} title={entry.reason}>
          <span className="skipped-item-name">{entryName(entry, t)}</span>
          <span className="muted skipped-item-reason">{entry.reason}</span>
        </li>
      ))}
    </ul>
  );
}

/** Nodes imported in a way of their own, each by its name and what was done. */
function NotedEntryList({ entries }: { entries: readonly ImportNote[] }) {
  return (
    <ul className="skipped-report-list skipped-report-notes">
      {entries.map((entry, index) => (
        <li key={index} title={entry.note}>
          <span className="skipped-item-name">{entry.name}</span>
          <span className="muted skipped-item-reason">{entry.note}</span>
        </li>
      ))}
    </ul>
  );
}

/** The entries an import or update left out or read in a way of their own, per profile, with a copyable report. */
export function SkippedNodesReport({ blocks, onClose }: { blocks: readonly SkippedBlock[]; onClose: () => void }) {
  const { t } = useI18n();
  const [copied, copy] = useCopied();

  const copyReport = () => {
    void getAppVersion()
      .catch(() => null)
      .then((version) => copy(skippedReportText(blocks, version, t)));
  };

  return (
    <ReportFrame
      className="skipped-nodes-modal"
      heading={
        skippedTotal(blocks) > 0
          ? t("config.skippedTitle", { n: skippedTotal(blocks) })
          : t("config.notedTitle", { n: notedTotal(blocks) })
      }
      titleId="skipped-nodes-title"
      onClose={onClose}
      footer={
        <>
          <GlassButton onClick={onClose}>{t("common.close")}</GlassButton>
          <GlassButton variant="primary" onClick={copyReport}>
            {copied ? t("common.copied") : t("config.skippedCopy")}
          </GlassButton>
        </>
      }
    >
      {skippedTotal(blocks) > 0 && <p className="muted">{t("config.skippedHint")}</p>}
      {blocks.map((block) => (
        <div className="skipped-report-block" key={`${block.name}\u0000${block.source}`}>
          <div className="skipped-report-sub">
            <strong>{block.name}</strong>
            {block.format && <span className="muted mono">{block.format}</span>}
            <span className="muted skipped-report-source">{block.source}</span>
          </div>
          {block.skipped.length > 0 && <SkippedEntryList entries={block.skipped} />}
          {block.notes.length > 0 && (
            <>
              <p className="muted skipped-report-noted">{t("config.reportNoted", { n: block.notes.length })}</p>
              <NotedEntryList entries={block.notes} />
            </>
          )}
        </div>
      ))}
    </ReportFrame>
  );
}
