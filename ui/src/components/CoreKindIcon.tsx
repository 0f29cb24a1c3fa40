/** The mark of a core kind, drawn in the current text colour. */
export function CoreKindIcon({ kind }: { kind: string | null | undefined }) {
  if (kind === "xray") {
    return (
      <svg className="core-kind-icon" width="16" height="16" viewBox="0 0 16 16" aria-hidden="true">
        <path d="M9.1 1.2 3.3 9.2h3.8l-.8 5.6 6.5-8.6H8.6Z" fill="currentColor" />
      </svg>
    );
  }
  if (kind === "mihomo") {
    return (
      <svg className="core-kind-icon" width="16" height="16" viewBox="0 0 16 16" aria-hidden="true">
        <path
          fillRule="evenodd"
          fill="currentColor"
          d="M2.2 1.8 5.6 4.6a7.4 7.4 0 0 1 4.8 0l3.4-2.8.4 5.2a6 6 0 0 1 .3 1.9c0 3.1-2.9 5.6-6.5 5.6S1.5 12 1.5 8.9a6 6 0 0 1 .3-1.9ZM5.6 7.2a.9 1.2 0 1 0 0 2.4.9 1.2 0 1 0 0-2.4Zm4.8 0a.9 1.2 0 1 0 0 2.4.9 1.2 0 1 0 0-2.4Z"
        />
      </svg>
    );
  }
  return (
    <svg
      className="core-kind-icon"
      width="16"
      height="16"
      viewBox="0 0 16 16"
      aria-hidden="true"
      fill="none"
      stroke="currentColor"
      strokeWidth="1.3"
      strokeLinejoin="round"
      strokeLinecap="round"
    >
      <path d="M8 1.7 13.8 5v6L8 14.3 2.2 11V5Z" />
      <path d="M2.2 5 8 8.4 13.8 5M8 8.4v5.9" />
    </svg>
  );
}
