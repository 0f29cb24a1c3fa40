import {
  createContext,
  useCallback,
  useContext,
  useEffect,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
  type ReactNode,
} from "react";
import { getSettings, patchSettings } from "../../api/settings";
import type { SettingsPatch } from "../../api/types";
import { readStored, writeStored } from "../storage";
import { applyGlassFrost, applyGlow, applyTheme } from "./apply";
import { normalizeAccent, normalizeGlow, normalizeHeroStyle, normalizeTheme, type HeroStyle, type Theme } from "./colors";

export interface ThemeState {
  theme: Theme;
  setTheme: (theme: Theme) => void;
  accent: string;
  setAccent: (accent: string) => void;
  glow: string;
  setGlow: (glow: string) => void;
  heroStyle: HeroStyle;
  setHeroStyle: (style: HeroStyle) => void;
  glassFrost: boolean;
  setGlassFrost: (on: boolean) => void;
  /** True once the first settings read has ended, whatever its outcome. */
  ready: boolean;
}

const ThemeContext = createContext<ThemeState | null>(null);

function save(patch: SettingsPatch): void {
  patchSettings(patch).catch(() => {
    /* the look stays as chosen for this page; the program keeps its value */
  });
}

/**
 * The five look preferences. The first paint uses what local storage holds;
 * the program's settings win once they answer and are mirrored back.
 */
export function ThemeProvider({ children }: { children: ReactNode }) {
  const [theme, setThemeState] = useState<Theme>(() => normalizeTheme(readStored("brevanto.theme")));
  const [accent, setAccentState] = useState(() => normalizeAccent(readStored("brevanto.accent")));
  const [glow, setGlowState] = useState(() => normalizeGlow(readStored("brevanto.glow")));
  const [heroStyle, setHeroStyleState] = useState<HeroStyle>(() => normalizeHeroStyle(readStored("brevanto.heroStyle")));
  const [glassFrost, setGlassFrostState] = useState(true);
  const [ready, setReady] = useState(false);

  // The setters read the latest values without being re-created on every change.
  const current = useRef({ theme, accent, glow });
  current.current = { theme, accent, glow };

  // Paint the stored accent and glow before the first frame; the boot script
  // has set only the theme.
  useLayoutEffect(() => {
    const stored = current.current;
    applyTheme(stored.theme, stored.accent, stored.glow);
  }, []);

  useEffect(() => {
    let gone = false;
    const stored = current.current;
    getSettings().then(
      (settings) => {
        if (gone) return;
        const nextTheme = normalizeTheme(settings.theme);
        const nextAccent = normalizeAccent(settings.accent);
        const nextGlow = normalizeGlow(settings.glow_color);
        const nextHero = normalizeHeroStyle(settings.hero_style);
        const frost = settings.glass_frost === true;
        setThemeState(nextTheme);
        setAccentState(nextAccent);
        setGlowState(nextGlow);
        setHeroStyleState(nextHero);
        setGlassFrostState(frost);
        writeStored("brevanto.heroStyle", nextHero);
        applyTheme(nextTheme, nextAccent, nextGlow);
        applyGlassFrost(frost);
        setReady(true);
      },
      () => {
        if (gone) return;
        applyTheme(stored.theme, stored.accent, stored.glow);
        setReady(true);
      },
    );
    return () => {
      gone = true;
    };
  }, []);

  const setTheme = useCallback((next: Theme) => {
    const value = normalizeTheme(next);
    setThemeState(value);
    applyTheme(value, current.current.accent, current.current.glow);
    save({ theme: value });
  }, []);

  const setAccent = useCallback((next: string) => {
    const value = normalizeAccent(next);
    setAccentState(value);
    applyTheme(current.current.theme, value, current.current.glow);
    save({ accent: value });
  }, []);

  const setGlow = useCallback((next: string) => {
    const value = normalizeGlow(next);
    setGlowState(value);
    applyGlow(value, current.current.accent, current.current.theme);
    writeStored("brevanto.glow", value);
    save({ glowColor: value });
  }, []);

  const setHeroStyle = useCallback((next: HeroStyle) => {
    const value = normalizeHeroStyle(next);
    setHeroStyleState(value);
    writeStored("brevanto.heroStyle", value);
    save({ heroStyle: value });
  }, []);

  const setGlassFrost = useCallback((on: boolean) => {
    setGlassFrostState(on);
    applyGlassFrost(on);
    save({ glassFrost: on });
  }, []);

  const value = useMemo<ThemeState>(
    () => ({ theme, setTheme, accent, setAccent, glow, setGlow, heroStyle, setHeroStyle, glassFrost, setGlassFrost, ready }),
    [theme, setTheme, accent, setAccent, glow, setGlow, heroStyle, setHeroStyle, glassFrost, setGlassFrost, ready],
  );
  return <ThemeContext.Provider value={value}>{children}</ThemeContext.Provider>;
}

export function useTheme(): ThemeState {
  const value = useContext(ThemeContext);
  if (!value) throw new Error("useTheme must be used within ThemeProvider");
  return value;
}
