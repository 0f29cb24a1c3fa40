// The published mihomo schema (npm meta-json-schema) as an independent judge
// of the mihomo documents the builder tests produced: every mihomo-*.yaml in
// the folder given is read as YAML (duplicate keys refused, as mihomo's own
// reader does) and validated with ajv. Proxy entries are judged inside a
// `proxies` list, DNS sections under `dns`, whole documents as they are.
//
//   node mihomo-schema.mjs <folder>
import fs from "node:fs";
import net from "node:net";
import path from "node:path";
import { createRequire } from "node:module";

import Ajv from "ajv";
import YAML from "yaml";

const require = createRequire(import.meta.url);
const schema = require("meta-json-schema/schemas/meta-json-schema.json");

// Where the schema is stricter than mihomo itself. Each exception names the
// field and checks the value the way mihomo reads it, so a value mihomo
// refuses still fails.
const exceptions = [
  {
    name: "wireguard-address-as-prefix",
    // The schema takes a WireGuard `ip`/`ipv6` as a bare address only; mihomo
    // reads it as a prefix (a bare address standing for /32 or /128) and
    // refuses the document on one it cannot parse ("ip address parse error").
    applies: (error, value) => {
      const field = /^\/proxies\/\d+\/(ip|ipv6)$/.exec(error.instancePath)?.[1];
      return field !== undefined && typeof value === "string" && isPrefix(value, field === "ip" ? 4 : 6);
    },
  },
];

// An address of `family`, alone or with a prefix length that fits it.
function isPrefix(text, family) {
  const slash = text.indexOf("/");
  const address = slash < 0 ? text : text.slice(0, slash);
  if (net.isIP(address) !== family) return false;
  if (slash < 0) return true;
  const bits = text.slice(slash + 1);
  return /^(0|[1-9]\d*)$/.test(bits) && Number(bits) <= (family === 4 ? 32 : 128);
}

function valueAt(doc, pointer) {
  let v = doc;
  for (const part of pointer.split("/").slice(1)) {
    if (v === null || typeof v !== "object") return undefined;
    v = v[part.replaceAll("~1", "/").replaceAll("~0", "~")];
  }
  return v;
}

// The schema picks a proxy's, a group's or a listener's form with an anyOf
// over its `type`; ajv would then report every branch that does not apply.
// Each such anyOf becomes "type is one of these" plus an if/then per branch,
// so the report names what is wrong with the entry in its own form. What is
// accepted stays the same, except that an entry must name its type, as
// mihomo requires.
function typeConst(branch) {
  const parts = [branch, ...(branch.allOf ?? [])];
  for (const p of parts) if (p?.properties?.type && "const" in p.properties.type) return p.properties.type.const;
  return undefined;
}

function byType(node) {
  if (Array.isArray(node)) return node.map(byType);
  if (node === null || typeof node !== "object") return node;
  const out = {};
  for (const [k, v] of Object.entries(node)) out[k] = byType(v);
  const branches = out.anyOf;
  if (Array.isArray(branches) && branches.length > 1) {
    const types = branches.map(typeConst);
    if (types.every((t) => typeof t === "string")) {
      delete out.anyOf;
      out.allOf = [
        ...(out.allOf ?? []),
        { required: ["type"], properties: { type: { enum: types } } },
        ...branches.map((b, i) => ({ if: { properties: { type: { const: types[i] } } }, then: b })),
      ];
    }
  }
  return out;
}

// The keys the schema names for an object, through its $refs and
// compositions (not inside its properties).
function keysOf(node, seen = new Set()) {
  const keys = new Set();
  if (node === null || typeof node !== "object" || seen.has(node)) return keys;
  seen.add(node);
  if (typeof node.$ref === "string" && node.$ref.startsWith("#/")) {
    let target = schema;
    for (const part of node.$ref.slice(2).split("/")) target = target?.[part];
    for (const k of keysOf(target, seen)) keys.add(k);
  }
  for (const k of Object.keys(node.properties ?? {})) keys.add(k);
  for (const list of [node.allOf, node.anyOf, node.oneOf])
    for (const part of list ?? []) for (const k of keysOf(part, seen)) keys.add(k);
  for (const part of [node.then, node.else]) for (const k of keysOf(part, seen)) keys.add(k);
  return keys;
}

// mihomo ignores a key it does not read without a word (a `hosts` inside
// `dns` was silently lost that way), and the schema lets any key through: at
// the document's root and in `dns`, a key the schema does not name is
// reported.
const placedKeys = [
  { where: "", keys: keysOf(schema), of: (doc) => doc },
  { where: "/dns", keys: keysOf(schema.definitions.dns), of: (doc) => doc?.dns },
];

function misplaced(doc) {
  const problems = [];
  for (const { where, keys, of } of placedKeys) {
    const object = of(doc);
    if (object === null || typeof object !== "object" || Array.isArray(object)) continue;
    for (const k of Object.keys(object))
      if (!keys.has(k)) problems.push(`${where}/${k}: not a key mihomo reads here`);
  }
  return problems;
}

function relevant(errors) {
  return errors.filter((e) => e.keyword !== "if");
}

function judge(file, text, ajvValidate) {
  const kind = path.basename(file).split("-")[1];
  const parsed = YAML.parseDocument(text, { uniqueKeys: true, prettyErrors: false });
  if (parsed.errors.length > 0) return [`not YAML mihomo reads: ${parsed.errors.map((e) => e.message).join("; ")}`];
  const value = parsed.toJS();
  const doc = kind === "proxy" ? { proxies: [value] } : kind === "dns" ? { dns: value } : value;
  const problems = misplaced(doc);
  if (ajvValidate(doc)) return problems;
  for (const e of relevant(ajvValidate.errors)) {
    const at = valueAt(doc, e.instancePath);
    if (exceptions.some((x) => x.applies(e, at, doc))) continue;
    problems.push(`${e.instancePath || "/"}: ${e.message} ${JSON.stringify(e.params)} (value ${JSON.stringify(at)})`);
  }
  return problems;
}

const folder = process.argv[2];
if (!folder) {
  console.error("usage: node mihomo-schema.mjs <folder>");
  process.exit(2);
}
const files = fs
  .readdirSync(folder)
  .filter((f) => f.startsWith("mihomo-") && f.endsWith(".yaml"))
  .sort();
const ajv = new Ajv({ strict: false, allErrors: true });
const validate = ajv.compile(byType(schema));

let failed = 0;
const kinds = {};
for (const f of files) {
  const kind = f.split("-")[1];
  kinds[kind] = (kinds[kind] ?? 0) + 1;
  const text = fs.readFileSync(path.join(folder, f), "utf8");
  const problems = [...new Set(judge(f, text, validate))];
  if (problems.length === 0) continue;
  failed++;
  console.log(`FAIL ${f}\n  ${problems.slice(0, 12).join("\n  ")}\n--- document ---\n${text}----------------`);
}
// A hook that stopped writing must not pass as a clean run.
for (const kind of ["document", "proxy", "dns"]) {
  if (!kinds[kind]) {
    console.log(`FAIL no mihomo ${kind} was written to ${folder}`);
    failed++;
  }
}
console.log(
  `mihomo schema ${require("meta-json-schema/package.json").version}: ${files.length - failed} of ${files.length} ` +
    `documents pass (${Object.entries(kinds)
      .map(([k, n]) => `${n} ${k}`)
      .join(", ")})`,
);
process.exit(failed === 0 ? 0 : 1);
