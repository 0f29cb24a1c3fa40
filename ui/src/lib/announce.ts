// What the page's one status region says: the latest state change or result
// (the core started, latency results came in, a toast's text). Screen readers
// read the region politely, when the user is not busy elsewhere.

export interface Announcement {
  text: string;
  /** Counts the announcements, so that a text said twice is read twice. */
  serial: number;
}

let latest: Announcement = { text: "", serial: 0 };
const listeners = new Set<() => void>();

/** Puts `text` into the status region; an empty text says nothing. */
export function announce(text: string): void {
  if (!text) return;
  latest = { text, serial: latest.serial + 1 };
  for (const listener of [...listeners]) listener();
}

export function onAnnouncement(listener: () => void): () => void {
  listeners.add(listener);
  return () => {
    listeners.delete(listener);
  };
}

export function latestAnnouncement(): Announcement {
  return latest;
}
