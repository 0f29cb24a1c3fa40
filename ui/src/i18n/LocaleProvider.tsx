import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from "react";
import { getSettings, patchSettings } from "../api/settings";
import { normalizeLocale, translate, type Locale, type Translate } from "./translate";

export interface I18n {
  locale: Locale;
  setLocale: (locale: Locale) => Promise<void>;
  t: Translate;
}

const LocaleContext = createContext<I18n | null>(null);

/**
 * Holds the display language: Chinese until the saved setting has been read,
 * then the saved one, then whatever the user picks. A pick shows at once and
 * is saved afterwards; a failed save keeps the pick for this run.
 */
export function LocaleProvider({ children }: { children: ReactNode }) {
  const [locale, setLocaleState] = useState<Locale>("zh");

  useEffect(() => {
    let gone = false;
    getSettings().then(
      (settings) => {
        if (!gone) setLocaleState(normalizeLocale(settings.locale));
      },
      () => {
        /* the UI stays in Chinese */
      },
    );
    return () => {
      gone = true;
    };
  }, []);

  useEffect(() => {
    // Lets the webview pick fonts and voices for the language on screen.
    document.documentElement.lang = locale === "zh" ? "zh-CN" : "en";
  }, [locale]);

  const setLocale = useCallback(async (next: Locale) => {
    setLocaleState(next);
    try {
      await patchSettings({ locale: next });
    } catch {
      /* the saved setting stays as it was; the next start shows the old language */
    }
  }, []);

  const t = useCallback<Translate>((key, values) => translate(locale, key, values), [locale]);
  const value = useMemo(() => ({ locale, setLocale, t }), [locale, setLocale, t]);
  return <LocaleContext.Provider value={value}>{children}</LocaleContext.Provider>;
}

export function useI18n(): I18n {
  const value = useContext(LocaleContext);
  if (!value) throw new Error("useI18n must be used within LocaleProvider");
  return value;
}
