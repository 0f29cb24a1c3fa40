// Choosing a file to import. With a window the shell's native dialog picks a
// path and the program reads it; without one the page's own file input picks
// the file and the page reads it, under the same size cap as the program.

import type { FileFilter } from "../../api/app";

export const IMPORT_FILE_FILTERS: FileFilter[] = [
  { name: "Config", extensions: ["json", "yaml", "yml", "txt", "conf"] },
  { name: "All", extensions: ["*"] },
];

export const MAX_IMPORT_FILE_BYTES = 8 * 1024 * 1024;

/**
 * The text of a file chosen in the page, refused as the program refuses its
 * own reads: above the cap, or when it is not UTF-8 (never patched up with
 * replacement characters).
 */
export async function readPickedFile(file: Pick<Blob, "size" | "arrayBuffer">): Promise<string> {
  if (file.size > MAX_IMPORT_FILE_BYTES) throw new Error("file too large (max 8 MB)");
  const bytes = await file.arrayBuffer();
  try {
    return new TextDecoder("utf-8", { fatal: true }).decode(bytes);
  } catch {
    throw new Error("stream did not contain valid UTF-8");
  }
}
