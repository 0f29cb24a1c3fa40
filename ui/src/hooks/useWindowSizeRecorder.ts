import { useEffect } from "react";
import { MODE_GEOMETRY, recordedSize, type UiMode } from "../state/uiMode/geometry";
import { writeStored } from "../state/storage";

const RECORD_DELAY_MS = 300;

/** Remembers the window size of the active mode, 300 ms after the last resize; not when maximised. */
export function useWindowSizeRecorder(mode: UiMode): void {
  useEffect(() => {
    let gone = false;
    let timer: ReturnType<typeof setTimeout> | null = null;
    let release: (() => void) | null = null;
    Promise.all([import("../api/window"), import("../api/dpi")])
      .then(([win, dpi]) => {
        if (gone) return;
        release = win.onResized(() => {
          if (timer !== null) clearTimeout(timer);
          timer = setTimeout(() => {
            timer = null;
            win
              .isMaximized()
              .then((maximized) => {
                if (gone || maximized) return;
                const size = recordedSize(mode, win.innerSize(), dpi.devicePixelRatio());
                writeStored(MODE_GEOMETRY[mode].storageKey, JSON.stringify(size));
              })
              .catch(() => {
                /* unknown state: better not to record a maximised size */
              });
          }, RECORD_DELAY_MS);
        });
      })
      .catch(() => {});
    return () => {
      gone = true;
      if (timer !== null) clearTimeout(timer);
      release?.();
    };
  }, [mode]);
}
