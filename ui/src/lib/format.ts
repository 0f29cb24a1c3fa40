// Small number formats shared by the shell components.

/** Below 1 MiB as KB with one decimal, else MB with one decimal. */
export function formatDownloadSize(bytes: number): string {
  return bytes < 1_048_576 ? `${(bytes / 1024).toFixed(1)} KB` : `${(bytes / 1_048_576).toFixed(1)} MB`;
}
