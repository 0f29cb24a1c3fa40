// What the Nodes page asks the program for as it opens. When the page has to
// wait for its chunk, the asks go out at once, beside the chunk, and the page
// takes them up when it mounts: the answers are on their way meanwhile, and
// the whole list shares the request of an ask made just before (the home
// page's at the start).

import { lastSettings } from "../../api/client";
import { lastListedNodes, listAllNodesShared, listNodesPage } from "../../api/nodes";
import { getSettings } from "../../api/settings";
import type { AppSettings, NodeListPage, NodeView } from "../../api/types";
import { readStored } from "../../state/storage";
import type { SortMode } from "./latencyStream";
import type { GroupBy } from "./nodeGroups";

// Rows asked for on their own when the page opens, beside the whole list: a
// tall window's first screen (760 px of 49 px rows), and some to spare.
export const FIRST_SCREEN_ROWS = 40;

export function storedChoice<T extends string>(key: string, allowed: readonly T[], fallback: T): T {
  const value = readStored(key);
  return allowed.includes(value as T) ? (value as T) : fallback;
}

/** The list choices the page opens with, as it last kept them. */
export interface ListChoices {
  sortMode: SortMode;
  groupBy: GroupBy;
  favoritesOnly: boolean;
}

export function storedListChoices(): ListChoices {
  return {
    sortMode: storedChoice("nodes.sortMode", ["default", "name", "latency"], "default"),
    groupBy: storedChoice("nodes.groupBy.v2", ["none", "sub", "proto", "country"], "none"),
    favoritesOnly: readStored("nodes.favoritesOnly") === "1",
  };
}

/** Whether settings name a custom configuration, whose nodes are not the store's. */
export function isCustomSource(settings: AppSettings | undefined): boolean {
  return (settings?.runtime_source ?? "generated").startsWith("singbox:");
}

/**
 * The whole list another page has read (the home page asks for it at the
 * start), once settings have been seen: the page can show it at once while
 * its own ask is on its way.
 */
export function knownList(): readonly NodeView[] | undefined {
  return lastSettings() !== undefined ? lastListedNodes() : undefined;
}

export interface OpeningAsks {
  /** What the first screen was asked for with. */
  choices: ListChoices;
  /** The settings: they say whether the list is the store's own. */
  settings: Promise<AppSettings>;
  /** The whole list; null when the last settings seen name a custom configuration. */
  whole: Promise<readonly NodeView[]> | null;
  /**
   * The first screen of rows in the opening's order, which comes in a
   * fraction of the whole list's time; null when a known list can stand in,
   * or for a grouped or favourites-only list, where a screen of rows says
   * nothing about the groups or the favourites among all the rows.
   */
  firstScreen: Promise<NodeListPage> | null;
  /** The first screen once it and the settings have come and say the list is the store's own. */
  shownFirst: NodeListPage | null;
}

/** Sends what a later load asks for: the whole list and the settings. */
export function askForReload(choices: ListChoices): OpeningAsks {
  const whole = isCustomSource(lastSettings()) ? null : listAllNodesShared();
  whole?.catch(() => undefined);
  return { choices, settings: getSettings(), whole, firstScreen: null, shownFirst: null };
}

/** Sends what an opening with `choices` asks for. */
export function askForOpening(choices: ListChoices): OpeningAsks {
  const whole = isCustomSource(lastSettings()) ? null : listAllNodesShared();
  const settings = getSettings();
  const firstScreen =
    whole && choices.groupBy === "none" && !choices.favoritesOnly && !knownList()
      ? listNodesPage({ query: "", sortMode: choices.sortMode, offset: 0, limit: FIRST_SCREEN_ROWS })
      : null;
  // Each is awaited where it is used; asks dropped unused fail unseen.
  for (const ask of [whole, settings, firstScreen]) ask?.catch(() => undefined);
  const asks: OpeningAsks = { choices, settings, whole, firstScreen, shownFirst: null };
  if (firstScreen) {
    Promise.all([firstScreen, settings]).then(
      ([screen, known]) => void (asks.shownFirst = isCustomSource(known) ? null : screen),
      () => undefined,
    );
  }
  return asks;
}

let ahead: OpeningAsks | null = null;

/**
 * Sends the opening's asks ahead of the page, whose chunk is on its way.
 * Answers the release for when the page goes before it took them: they are
 * then dropped, so that a later opening asks anew.
 */
export function askAhead(): () => void {
  const asks = askForOpening(storedListChoices());
  ahead = asks;
  return () => {
    if (ahead === asks) ahead = null;
  };
}

/**
 * What an opening can show in its first render, before any answer of its
 * own: a whole list another page read, else the first screen sent ahead if
 * it has come. Reads, takes nothing.
 */
export function shownAtOnce(choices: ListChoices): { rows: readonly NodeView[] } | { screen: NodeListPage } | null {
  if (isCustomSource(lastSettings())) return null;
  const rows = knownList();
  if (rows) return { rows };
  const asked = ahead?.choices;
  const same =
    asked?.sortMode === choices.sortMode &&
    asked.groupBy === choices.groupBy &&
    asked.favoritesOnly === choices.favoritesOnly;
  return same && ahead?.shownFirst ? { screen: ahead.shownFirst } : null;
}

/** The asks sent ahead for this opening, else new ones for `choices`. */
export function takeOpeningAsks(choices: ListChoices): OpeningAsks {
  const asks = ahead ?? askForOpening(choices);
  ahead = null;
  return asks;
}
