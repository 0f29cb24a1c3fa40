import { useSyncExternalStore } from "react";
import { latestAnnouncement, onAnnouncement } from "../lib/announce";

/**
 * The page's polite status region, in place from the first render so that
 * screen readers follow it before anything is said. Each announcement is a
 * new text node, so that the same words said again are read again.
 */
export function StatusRegion() {
  const { text, serial } = useSyncExternalStore(onAnnouncement, latestAnnouncement);
  return (
    <div className="visually-hidden" role="status" aria-live="polite" aria-atomic="true" data-status-region>
      {text && <span key={serial}>{text}</span>}
    </div>
  );
}
