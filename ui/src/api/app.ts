// Operations of the desktop shell that pages call directly: the application
// version, opening a web link in the system browser, the open-file dialog,
// the window's screen reader.

import { inDesktopWindow, windowOp } from "./bridge";

const OPENABLE_SCHEMES = new Set(["http:", "https:", "mailto:", "tel:"]);

/**
 * The one check every outside link passes before it is opened: only web,
 * mail and telephone links, never a file path or another program's scheme.
 */
export function openableUrl(text: string): string | null {
  let url: URL;
  try {
    url = new URL(text.trim());
  } catch {
    return null;
  }
  return OPENABLE_SCHEMES.has(url.protocol) ? url.href : null;
}

let versionPromise: Promise<string> | null = null;

export function getAppVersion(): Promise<string> {
  if (!versionPromise) {
    versionPromise = windowOp<string>("app_version");
    versionPromise.catch(() => (versionPromise = null));
  }
  return versionPromise;
}

/** Opens the link in the system browser; refuses anything `openableUrl` refuses. */
export function openUrl(text: string): Promise<void> {
  const url = openableUrl(text);
  if (!url) return Promise.reject(`refused to open ${text}`);
  return windowOp<null>("open_url", { url }).then(() => undefined);
}

export interface FileFilter {
  name: string;
  extensions: string[];
}

/** The chosen file's path, or null when the dialog was cancelled. */
export function openFileDialog(options: { title?: string; filters?: FileFilter[] } = {}): Promise<string | null> {
  // The bridge refuses keys it does not know and values of the wrong type, null included.
  const args: Record<string, unknown> = { filters: options.filters ?? [] };
  if (options.title !== undefined) args.title = options.title;
  return windowOp<string | null>("open_file_dialog", args);
}

let fileDialogPromise: Promise<boolean> | null = null;

/** Whether the shell has a native file dialog; without a window it has none. */
export function hasFileDialog(): Promise<boolean> {
  if (!fileDialogPromise) {
    fileDialogPromise = windowOp<boolean>("has_file_dialog").then(
      (answer) => answer === true,
      () => false,
    );
  }
  return fileDialogPromise;
}

/**
 * Has the screen reader of the program's window say `text`: its web view
 * passes the page's status region on to no one. A browser reads the region
 * itself, so a page in a browser sends nothing.
 */
export function announceInWindow(text: string): void {
  if (!text || !inDesktopWindow()) return;
  windowOp<null>("announce", { text }).catch(() => {
    /* the region still holds the text for whoever looks */
  });
}
