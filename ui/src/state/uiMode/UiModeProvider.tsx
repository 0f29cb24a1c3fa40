import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from "react";
import { setUiModePref } from "../../api/shell";
import { writeStored } from "../storage";
import { readUiMode, type UiMode } from "./geometry";
import { sizeWindowForMode } from "./windowSizing";

export interface UiModeState {
  mode: UiMode;
  layoutReady: boolean;
  setMode: (mode: UiMode) => Promise<void>;
  toggleMode: () => Promise<void>;
}

const UiModeContext = createContext<UiModeState | null>(null);

function markMode(mode: UiMode): void {
  document.documentElement.setAttribute("data-ui-mode", mode);
}

/**
 * The simple or pro mode. A change is reported to the program and the window
 * is resized before the content switches, so no shell shows in a window of
 * the other mode's size.
 */
export function UiModeProvider({ children }: { children: ReactNode }) {
  const [mode, setModeState] = useState<UiMode>(readUiMode);

  useEffect(() => {
    const stored = readUiMode();
    setModeState(stored);
    markMode(stored);
    void setUiModePref(stored);
    void sizeWindowForMode(stored);
  }, []);

  const setMode = useCallback(async (next: UiMode) => {
    writeStored("brevanto.uiMode", next);
    markMode(next);
    await setUiModePref(next);
    await sizeWindowForMode(next);
    setModeState(next);
  }, []);

  const toggleMode = useCallback(() => setMode(mode === "simple" ? "pro" : "simple"), [mode, setMode]);

  const value = useMemo(() => ({ mode, layoutReady: true, setMode, toggleMode }), [mode, setMode, toggleMode]);
  return <UiModeContext.Provider value={value}>{children}</UiModeContext.Provider>;
}

export function useUiMode(): UiModeState {
  const value = useContext(UiModeContext);
  if (!value) throw new Error("useUiMode must be used within UiModeProvider");
  return value;
}
