// The Overview's "Add profile" opens the profiles page with its add dialog
// already open: the ask waits here until that page takes it as it mounts.

let asked = false;

export function requestAddProfile(): void {
  asked = true;
}

/** Whether the add dialog was asked for since the last call; taking the ask uses it up. */
export function takeAddProfileRequest(): boolean {
  const was = asked;
  asked = false;
  return was;
}
