// Groups of the node list: by subscription, by protocol, or by the region a
// node's name names (a flag emoji, else a table of names, cities and codes).

import type { NodeView } from "../../api/types";
import { subscriptionLabel } from "../../lib/nodeText";

export type GroupBy = "none" | "sub" | "proto" | "country";

export interface NodeGroup {
  key: string;
  label: string;
  flag?: string;
  nodes: NodeView[];
}

export interface Region {
  id: string;
  zh: string;
  en: string;
  flag: string;
}

export const NO_SUB_KEY = "__nosub";
export const OTHER_KEY = "__other";

// id, Chinese name, English name, aliases; the order settles ties.
const REGION_ROWS: ReadonlyArray<readonly [string, string, string, readonly string[]]> = [
  ["HK", "香港", "Hong Kong", ["香港", "HKG", "hongkong"]],
  ["TW", "台湾", "Taiwan", ["台湾", "台北", "新北", "桃园", "高雄", "TWN", "taipei", "taiwan"]],
  ["JP", "日本", "Japan", ["东京", "大阪", "埼玉", "名古屋", "JPN", "tokyo", "osaka", "japan"]],
  ["SG", "新加坡", "Singapore", ["狮城", "SGP", "singapore"]],
  ["US", "美国", "United States", ["洛杉矶", "圣何塞", "西雅图", "纽约", "芝加哥", "凤凰城", "达拉斯", "硅谷", "弗吉尼亚", "费利蒙",
    "圣克拉拉", "波特兰", "USA", "united states", "america", "los angeles", "san jose", "seattle", "new york", "dallas",
    "chicago", "phoenix"]],
  ["KR", "韩国", "South Korea", ["首尔", "春川", "KOR", "seoul", "korea"]],
  ["GB", "英国", "United Kingdom", ["伦敦", "英伦", "UK", "GBR", "britain", "england", "london", "united kingdom"]],
  ["DE", "德国", "Germany", ["法兰克福", "柏林", "DEU", "germany", "frankfurt", "berlin"]],
  ["FR", "法国", "France", ["巴黎", "FRA", "france", "paris"]],
  ["CA", "加拿大", "Canada", ["多伦多", "温哥华", "CAN", "canada", "toronto", "vancouver"]],
  ["AU", "澳大利亚", "Australia", ["悉尼", "墨尔本", "AUS", "australia", "sydney", "melbourne"]],
  ["NZ", "新西兰", "New Zealand", ["NZL", "new zealand"]],
  ["RU", "俄罗斯", "Russia", ["莫斯科", "圣彼得堡", "RUS", "russia", "moscow"]],
  ["IN", "印度", "India", ["孟买", "IND", "india", "mumbai"]],
  ["TR", "土耳其", "Turkey", ["伊斯坦布尔", "TUR", "turkey", "istanbul"]],
  ["MY", "马来西亚", "Malaysia", ["MYS", "malaysia"]],
  ["TH", "泰国", "Thailand", ["曼谷", "THA", "thailand", "bangkok"]],
  ["VN", "越南", "Vietnam", ["VNM", "vietnam"]],
  ["PH", "菲律宾", "Philippines", ["PHL", "philippines"]],
  ["ID", "印度尼西亚", "Indonesia", ["雅加达", "IDN", "indonesia", "jakarta"]],
  ["BR", "巴西", "Brazil", ["BRA", "brazil"]],
  ["AR", "阿根廷", "Argentina", ["ARG", "argentina"]],
  ["NL", "荷兰", "Netherlands", ["阿姆斯特丹", "NLD", "netherlands", "holland", "amsterdam"]],
  ["ES", "西班牙", "Spain", ["ESP", "spain"]],
  ["IT", "意大利", "Italy", ["米兰", "ITA", "italy", "milan"]],
  ["CH", "瑞士", "Switzerland", ["苏黎世", "CHE", "switzerland", "zurich"]],
  ["SE", "瑞典", "Sweden", ["SWE", "sweden", "stockholm"]],
  ["NO", "挪威", "Norway", ["NOR", "norway"]],
  ["FI", "芬兰", "Finland", ["FIN", "finland"]],
  ["DK", "丹麦", "Denmark", ["DNK", "denmark"]],
  ["PL", "波兰", "Poland", ["华沙", "POL", "poland", "warsaw"]],
  ["UA", "乌克兰", "Ukraine", ["UKR", "ukraine", "kyiv"]],
  ["AE", "阿联酋", "UAE", ["迪拜", "ARE", "uae", "emirates", "dubai"]],
  ["SA", "沙特", "Saudi Arabia", ["利雅得", "SAU", "saudi"]],
  ["IL", "以色列", "Israel", ["ISR", "israel"]],
  ["MX", "墨西哥", "Mexico", ["MEX", "mexico"]],
  ["CL", "智利", "Chile", ["CHL", "chile"]],
  ["ZA", "南非", "South Africa", ["ZAF", "south africa"]],
  ["EG", "埃及", "Egypt", ["开罗", "EGY", "egypt", "cairo"]],
  ["NG", "尼日利亚", "Nigeria", ["NGA", "nigeria"]],
  ["KE", "肯尼亚", "Kenya", ["KEN", "kenya"]],
  ["KZ", "哈萨克斯坦", "Kazakhstan", ["KAZ", "kazakhstan", "almaty"]],
  ["CN", "中国", "China", ["上海", "北京", "广州", "深圳", "CHN", "china", "shanghai", "beijing"]],
  ["MO", "澳门", "Macau", ["MAC", "macau", "macao"]],
  ["PA", "巴拿马", "Panama", ["PAN", "panama"]],
  ["AT", "奥地利", "Austria", ["维也纳", "AUT", "austria", "vienna"]],
  ["BE", "比利时", "Belgium", ["BEL", "belgium"]],
  ["PT", "葡萄牙", "Portugal", ["PRT", "portugal"]],
  ["CZ", "捷克", "Czechia", ["CZE", "czech"]],
  ["IE", "爱尔兰", "Ireland", ["IRL", "ireland"]],
  ["RO", "罗马尼亚", "Romania", ["ROU", "romania"]],
  ["BG", "保加利亚", "Bulgaria", ["BGR", "bulgaria"]],
  ["HU", "匈牙利", "Hungary", ["布达佩斯", "HUN", "hungary", "budapest"]],
  ["GR", "希腊", "Greece", ["GRC", "greece"]],
  ["LU", "卢森堡", "Luxembourg", ["LUX", "luxembourg"]],
  ["LA", "老挝", "Laos", ["LAO", "laos"]],
  ["KH", "柬埔寨", "Cambodia", ["KHM", "cambodia"]],
  ["MM", "缅甸", "Myanmar", ["MMR", "myanmar"]],
  ["PK", "巴基斯坦", "Pakistan", ["PAK", "pakistan"]],
  ["LK", "斯里兰卡", "Sri Lanka", ["LKA", "sri lanka"]],
  ["BD", "孟加拉", "Bangladesh", ["BGD", "bangladesh"]],
  ["NP", "尼泊尔", "Nepal", ["NPL", "nepal"]],
  ["MN", "蒙古", "Mongolia", ["MNG", "mongolia"]],
  ["GE", "格鲁吉亚", "Georgia", ["GEO", "georgia"]],
  ["AZ", "阿塞拜疆", "Azerbaijan", ["AZE", "azerbaijan"]],
];

const INDICATOR_A = 0x1f1e6;

function flagOf(id: string): string {
  return String.fromCodePoint(...[...id].map((c) => INDICATOR_A + c.charCodeAt(0) - 65));
}

export const regionTable: ReadonlyArray<Region> = REGION_ROWS.map(([id, zh, en]) => ({ id, zh, en, flag: flagOf(id) }));
const regionById = new Map(regionTable.map((r) => [r.id, r]));

interface AliasEntry {
  tier: 1 | 2 | 3 | 4;
  value: string;
  region: Region;
}

// Tier 1 matches anywhere (Chinese), 2 as whole lower-case words, 3 as an
// exact token (two-letter codes must be capitals), 4 as a token in any case.
const regionAliasIndex: AliasEntry[] = REGION_ROWS.flatMap(([, , , aliases], i) => {
  const region = regionTable[i];
  const entries: AliasEntry[] = [
    { tier: 1, value: region.zh, region },
    { tier: 2, value: region.en, region },
    { tier: 3, value: region.id, region },
  ];
  for (const alias of aliases) {
    if (/^[A-Za-z0-9 ]+$/.test(alias)) {
      entries.push({ tier: alias.length === 2 ? 3 : alias.length === 3 ? 4 : 2, value: alias, region });
    } else {
      entries.push({ tier: 1, value: alias, region });
    }
  }
  return entries.filter((e) => e.value !== "");
});

function isIndicator(cp: number | undefined): boolean {
  return cp !== undefined && cp >= INDICATOR_A && cp <= 0x1f1ff;
}

function flagRegion(name: string): Region | null {
  const cps = [...name].map((c) => c.codePointAt(0));
  for (let i = 0; i + 1 < cps.length; i += 1) {
    if (isIndicator(cps[i]) && isIndicator(cps[i + 1])) {
      const id = String.fromCharCode(65 + cps[i]! - INDICATOR_A, 65 + cps[i + 1]! - INDICATOR_A);
      return regionById.get(id) ?? { id, zh: id, en: id, flag: flagOf(id) };
    }
  }
  return null;
}

/** The region a node's name names, or null. */
export function regionOf(name: string): Region | null {
  const flagged = flagRegion(name);
  if (flagged) return flagged;
  const tokens: string[] = name.match(/[A-Za-z0-9]+/g) ?? [];
  const spaced = ` ${tokens.map((t) => t.toLowerCase()).join(" ")} `;
  const lowerTokens = tokens.map((t) => t.toLowerCase());
  let best: AliasEntry | null = null;
  for (const entry of regionAliasIndex) {
    const matched =
      entry.tier === 1
        ? name.includes(entry.value)
        : entry.tier === 2
          ? spaced.includes(` ${entry.value.toLowerCase()} `)
          : entry.tier === 3
            ? tokens.includes(entry.value)
            : lowerTokens.includes(entry.value.toLowerCase());
    if (!matched) continue;
    if (!best || entry.tier < best.tier || (entry.tier === best.tier && entry.value.length > best.value.length)) {
      best = entry;
    }
  }
  return best?.region ?? null;
}

export interface GroupTexts {
  other: string;
  noSub: string;
}

const collator = new Intl.Collator("zh-Hans-CN", { sensitivity: "accent" });

/** The groups of `rows` in display order; none for "none". */
export function buildNodeGroups(rows: NodeView[], groupBy: GroupBy | string, locale: string, texts: GroupTexts): NodeGroup[] {
  if (groupBy === "none") return [];
  const groups = new Map<string, NodeGroup>();
  for (const row of rows) {
    let key: string;
    let label: () => string;
    let flag: string | undefined;
    if (groupBy === "sub") {
      key = row.subscription_id || row.subscription_name || NO_SUB_KEY;
      label = () =>
        key === NO_SUB_KEY ? texts.noSub : (subscriptionLabel(row.subscription_name, row.subscription_id) ?? key);
    } else if (groupBy === "proto") {
      key = row.protocol;
      label = () => row.protocol;
    } else {
      const region = regionOf(row.name);
      key = region?.id ?? OTHER_KEY;
      label = () => (region ? (locale === "en" ? region.en : region.zh) : texts.other);
      flag = region?.flag;
    }
    const group = groups.get(key);
    if (group) group.nodes.push(row);
    else groups.set(key, { key, label: label(), ...(flag ? { flag } : {}), nodes: [row] });
  }
  const last = (g: NodeGroup) => g.key === OTHER_KEY || g.key === NO_SUB_KEY;
  // Array.prototype.sort is stable: equal labels keep their first-seen order.
  return [...groups.values()].sort((a, b) => {
    if (last(a) !== last(b)) return last(a) ? 1 : -1;
    return last(a) ? 0 : collator.compare(a.label, b.label);
  });
}
