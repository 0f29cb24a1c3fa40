// The configuration the core runs, read-only, with a search that jumps
// between matching lines. Only the close button closes it: a stray click or
// Escape must not throw away a search in a long document.

import { useEffect, useMemo, useRef, useState } from "react";
import { errorText } from "../../api/client";
import { Dialog } from "../../components/Dialog";
import { useI18n } from "../../i18n/LocaleProvider";
import { copyText } from "../../lib/clipboard";
import { markOccurrences, searchPreview, stepMatch } from "./dashboardModel";
import { NamedInput } from "../../components/NamedInput";

const COPIED_MS = 1500;

interface PreviewDialogProps {
  title: string;
  text: string;
  onClose: () => void;
  onToast: (text: string) => void;
  onError: (text: string) => void;
}

export function PreviewDialog({ title, text, onClose, onToast, onError }: PreviewDialogProps) {
  const { t } = useI18n();
  const [query, setQuery] = useState("");
  const [index, setIndex] = useState(0);
  const [copied, setCopied] = useState(false);
  const view = useRef<HTMLDivElement | null>(null);
  const search = useMemo(() => searchPreview(text, query), [text, query]);
  const count = search.matches.length;
  const current = count > 0 ? Math.min(index, count - 1) : -1;
  const currentLine = current >= 0 ? search.matches[current] : -1;

  useEffect(() => {
    if (currentLine < 0) return;
    const row = view.current?.querySelector<HTMLElement>(`[data-line="${currentLine}"]`);
    row?.scrollIntoView?.({ block: "center" });
  }, [currentLine, search]);

  const copy = () => {
    copyText(text).then(
      () => {
        setCopied(true);
        onToast(t("common.copied"));
        setTimeout(() => setCopied(false), COPIED_MS);
      },
      (failure: unknown) => onError(errorText(failure)),
    );
  };

  return (
    <Dialog
      className="preview-modal"
      title={title}
      titleId="preview-modal-title"
      titleClassName="preview-modal-title"
      onClose={onClose}
      keepOnEscape
      onBody
    >
      <div className="modal-body">
        <div className="preview-toolbar">
          <NamedInput
            className="search preview-search"
            value={query}
            placeholder={t("dashboard.filterConfig")}
            title={t("dashboard.matchJumpHint")}
            spellCheck={false}
            onChange={(e) => {
              setQuery(e.target.value);
              setIndex(0);
            }}
            onKeyDown={(e) => {
              if (e.key !== "Enter") return;
              e.preventDefault();
              setIndex(stepMatch(current, count, e.shiftKey));
            }}
          />
          {search.query && (
            <span className="muted preview-match-count">
              {count === 0 ? t("dashboard.matchNone") : t("dashboard.matchPos", { cur: current + 1, n: count })}
            </span>
          )}
          <button type="button" className="btn-pill secondary" onClick={copy}>
            {copied ? t("common.copied") : t("common.copy")}
          </button>
        </div>
        <div className="preview-json" ref={view} tabIndex={0}>
          {search.query
            ? search.lines.map((line, i) => (
                <div key={i} className={`preview-line${i === currentLine ? " current" : ""}`} data-line={i}>
                  <span className="preview-line-no">{i + 1}</span>
                  <span className="preview-line-text">
                    {markOccurrences(line, search.query).map((piece, j) =>
                      piece.mark ? <mark key={j}>{piece.text}</mark> : <span key={j}>{piece.text}</span>,
                    )}
                  </span>
                </div>
              ))
            : text}
        </div>
      </div>
    </Dialog>
  );
}
