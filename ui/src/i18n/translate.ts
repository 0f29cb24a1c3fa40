// Locales, the two dictionaries and the text lookup with placeholders.

import { en, type TextKey } from "./en";
import { zh } from "./zh";

export type Locale = "zh" | "en";
export type { TextKey };

/** Values put into a text's `{name}` placeholders. */
export type TextValues = Record<string, string | number>;

export type Translate = (key: TextKey, values?: TextValues) => string;

export const dictionaries: Record<Locale, Record<string, string>> = { en, zh };

/** The stored setting to a locale: "en" (any case, blanks around) is English, anything else Chinese. */
export function normalizeLocale(value: unknown): Locale {
  const text = typeof value === "string" ? value : "";
  return text.trim().toLowerCase() === "en" ? "en" : "zh";
}

const TOKEN = /\{([^{}]+)\}/g;

/**
 * The text of a key in the locale, else in English, else the key itself, with
 * each `{name}` token of that text replaced by its value. The tokens are found
 * in the text alone, in one pass: a value is put in as it is, so a user's name
 * that holds `{n}` is shown as written and never filled in turn. A token
 * without a value stays as it is.
 */
export function translate(locale: Locale, key: string, values?: TextValues): string {
  const text = dictionaries[locale][key] ?? dictionaries.en[key] ?? key;
  if (!values) return text;
  return text.replace(TOKEN, (token, name: string) => (Object.hasOwn(values, name) ? String(values[name]) : token));
}
