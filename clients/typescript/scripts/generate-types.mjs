// Writes src/protocol.ts from the protocol's JSON schemas; with --check it writes nothing and
// fails when src/protocol.ts is not what it would write.
import { readFileSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const protocolDir = join(here, "..", "..", "..", "protocol");
const output = join(here, "..", "src", "protocol.ts");

const pascal = (name) => name.replace(/(^|[-_])(\w)/g, (_, __, c) => c.toUpperCase()).replace(/^\w/, (c) => c.toUpperCase());
const comment = (text, indent) => (text ? `${indent}/** ${text.replace(/\*\//g, "* /")} */\n` : "");
const key = (name) => (/^[A-Za-z_$][\w$]*$/.test(name) ? name : JSON.stringify(name));

function generator(schema, suffixFor) {
  const defs = schema.$defs;
  const named = new Map();
  const out = [];

  function typeOf(node, context, indent) {
    if (node.$ref) {
      const name = node.$ref.split("/").pop();
      const target = defs[name];
      if (target.properties) {
        return declare(name, pascal(name) + suffixFor(name), target);
      }
      return typeOf(target, context, indent);
    }
    if ("const" in node) return JSON.stringify(node.const);
    if (node.enum) return node.enum.map((v) => JSON.stringify(v)).join(" | ");
    if (node.anyOf) return "string";
    if (node.properties) {
      if (context) return declare(context, context, node);
      return objectLiteral(node, indent);
    }
    const kinds = Array.isArray(node.type) ? node.type : [node.type];
    return kinds
      .map((kind) => {
        switch (kind) {
          case "integer":
          case "number":
            return "number";
          case "array":
            return node.items ? wrap(typeOf(node.items, undefined, indent)) + "[]" : "unknown[]";
          case "object":
            return "Record<string, unknown>";
          case undefined:
            return "unknown";
          default:
            return kind;
        }
      })
      .join(" | ");
  }

  const wrap = (text) => (/[|{]/.test(text) ? `(${text})` : text);

  function members(node, indent, contextPrefix) {
    const required = new Set(node.required ?? []);
    return Object.entries(node.properties)
      .map(([name, member]) => {
        const resolved = member.$ref ? { ...defs[member.$ref.split("/").pop()], ...member } : member;
        const context = !member.$ref && member.properties && contextPrefix ? contextPrefix + pascal(name) : undefined;
        const type = typeOf(member, context, indent + "  ");
        return comment(resolved.description, indent) + `${indent}${key(name)}${required.has(name) ? "" : "?"}: ${type};\n`;
      })
      .join("");
  }

  function objectLiteral(node, indent) {
    return `{\n${members(node, indent + "  ")}${indent.slice(2)}}`;
  }

  function declare(defName, typeName, node) {
    if (!named.has(defName)) {
      named.set(defName, typeName);
      const body = members(node, "  ", typeName);
      out.push(comment(node.description, "") + `export interface ${typeName} {\n${body}}\n`);
    }
    return named.get(defName);
  }

  return { declare, out };
}

function events(schema) {
  const branches = schema.allOf.map((b) => [b.if.properties.type.const, b.then.$ref.split("/").pop()]);
  const eventDefs = new Set(branches.map(([, def]) => def));
  const { declare, out } = generator(schema, (name) => (eventDefs.has(name) ? "Event" : ""));
  const map = branches.map(([type, def]) => `  ${JSON.stringify(type)}: ${declare(def, pascal(def) + "Event", schema.$defs[def])};\n`);
  out.push(`/** Every event type and its members. */\nexport interface EventMap {\n${map.join("")}}\n`);
  out.push(`export type EventType = keyof EventMap;\n`);
  out.push(`/** Any event line. */\nexport type AudioHostEvent = EventMap[EventType];\n`);
  return out;
}

function commands(schema) {
  const branches = schema.allOf.map((b) => [b.if.properties.action.const, b.then.$ref.split("/").pop()]);
  const commandDefs = new Set(branches.map(([, def]) => def));
  const { declare, out } = generator(schema, (name) => (commandDefs.has(name) ? "Command" : ""));
  const names = branches.map(([, def]) => declare(def, pascal(def) + "Command", { ...schema.$defs[def], required: ["action"] }));
  out.push(`/** Any command line. */\nexport type Command = ${names.join(" | ")};\n`);
  return out;
}

const load = (name) => JSON.parse(readFileSync(join(protocolDir, name), "utf8"));
const text =
  "// Generated from protocol/commands.schema.json and protocol/events.schema.json by\n" +
  "// scripts/generate-types.mjs; edit the schemas and build again.\n\n" +
  [...commands(load("commands.schema.json")), ...events(load("events.schema.json"))].join("\n");

if (process.argv.includes("--check")) {
  let current = "";
  try {
    current = readFileSync(output, "utf8");
  } catch {
    // a missing file is out of date as well
  }
  if (current !== text) {
    console.error("src/protocol.ts is out of date: run npm run generate");
    process.exit(1);
  }
} else {
  writeFileSync(output, text);
}
