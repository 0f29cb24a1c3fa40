import { useEffect, useRef, useSyncExternalStore } from "react";
import { announceInWindow } from "../api/app";
import { latestAnnouncement, onAnnouncement } from "../lib/announce";

/**
 * The page's polite status region, in place from the first render so that
 * screen readers follow it before anything is said. Each announcement is a
 * new text node, so that the same words said again are read again.
 */
export function StatusRegion() {
  const { text, serial } = useSyncExternalStore(onAnnouncement, latestAnnouncement);
  // The program's window passes this region on to no screen reader, so the
  // window is handed each new text to say. One said before this region was
  // drawn (a mode switch draws it anew) was said then.
  const said = useRef(serial);
  useEffect(() => {
    if (serial === said.current) return;
    said.current = serial;
    announceInWindow(text);
  }, [text, serial]);
  return (
    <div className="visually-hidden" role="status" aria-live="polite" aria-atomic="true" data-status-region>
      {text && <span key={serial}>{text}</span>}
    </div>
  );
}
