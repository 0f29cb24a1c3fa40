import { useEffect, useRef, useState, type ReactNode } from "react";
import { getAppVersion } from "../../api/app";
import type { SkippedEntry } from "../../api/types";
import { Dialog } from "../../components/Dialog";
import { GlassButton } from "../../components/GlassButton";
import { useI18n } from "../../i18n/LocaleProvider";
import { copyText } from "../../lib/clipboard";
import { entryName, skippedReportText, skippedTotal, type SkippedBlock } from "./skippedReport";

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

/** The entries an import or update left out, per profile, with a copyable report. */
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
      heading={t("config.skippedTitle", { n: skippedTotal(blocks) })}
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
      <p className="muted">{t("config.skippedHint")}</p>
      {blocks.map((block) => (
        <div className="skipped-report-block" key={`${block.name}\u0000${block.source}`}>
          <div className="skipped-report-sub">
            <strong>{block.name}</strong>
            {block.format && <span className="muted mono">{block.format}</span>}
            <span className="muted skipped-report-source">{block.source}</span>
          </div>
          <SkippedEntryList entries={block.skipped} />
        </div>
      ))}
    </ReportFrame>
  );
}
