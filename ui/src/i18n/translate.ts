// Locales, the two dictionaries and the text lookup with placeholders.

import { en, type TextKey } from "./en";
import { zh } from "./zh";

export type Locale = "zh" | "en";
export type { TextKey };

/** Values put into a text's `{name}` placeholders, applied in their given order. */
export type TextValues = Record<string, string | number>;

export type Translate = (key: TextKey, values?: TextValues) => string;

export const dictionaries: Record<Locale, Record<string, string>> = { en, zh };

/** The stored setting to a locale: "en" (any case, blanks around) is English, anything else Chinese. */
export function normalizeLocale(value: unknown): Locale {
  const text = typeof value === "string" ? value : "";
  return text.trim().toLowerCase() === "en" ? "en" : "zh";
}

/**
 * The text of a key in the locale, else in English, else the key itself, with
 * each value put in for every occurrence of its `{name}` token. Replacement is
 * literal, and a later value also replaces a token an earlier one brought in.
 */
export function translate(locale: Locale, key: string, values?: TextValues): string {
  let text = dictionaries[locale][key] ?? dictionaries.en[key] ?? key;
  if (values) {
    for (const [name, value] of Object.entries(values)) {
      text = text.split(`{${name}}`).join(String(value));
    }
  }
  return text;
}
