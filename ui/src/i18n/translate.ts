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

// `{name}` is a value; `{name|one|other}` picks the first word when the value is 1,
// else the second, so an English count reads "1 node" and "2 nodes".
const TOKEN = /\{([^{}|]+)(?:\|([^{}|]*)\|([^{}|]*))?\}/g;

/**
 * The text of a key in the locale, else in English, else the key itself, with
 * each `{name}` token of that text replaced by its value. The tokens are found
 * in the text alone, in one pass: a value is put in as it is, so a user's name
 * that holds `{n}` is shown as written and never filled in turn. A token
 * without a value stays as it is; a plural token without a value takes its
 * second form.
 */
export function translate(locale: Locale, key: string, values?: TextValues): string {
  const text = dictionaries[locale][key] ?? dictionaries.en[key] ?? key;
  const given = values ?? {};
  return text.replace(TOKEN, (token, name: string, one?: string, other?: string) => {
    const has = Object.hasOwn(given, name);
    if (one !== undefined && other !== undefined) return has && Number(given[name]) === 1 ? one : other;
    return has ? String(given[name]) : token;
  });
}
