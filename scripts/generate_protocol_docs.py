"""Writes docs/protocol.md from protocol/commands.schema.json and protocol/events.schema.json.

With --check it writes nothing and fails when docs/protocol.md differs from what it would write."""

import json
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUTPUT = os.path.join(ROOT, "docs", "protocol.md")


def load(name):
    with open(os.path.join(ROOT, "protocol", name), encoding="utf-8") as f:
        return json.load(f)


class Document:
    def __init__(self, schema):
        self.schema = schema
        self.lines = []

    def resolve(self, node):
        """The schema a $ref names, with the referring node's own keywords laid over it."""
        if "$ref" not in node:
            return node
        merged = dict(self.resolve(self.schema["$defs"][node["$ref"].rsplit("/", 1)[1]]))
        merged.update({k: v for k, v in node.items() if k != "$ref"})
        return merged

    def type_text(self, node):
        node = self.resolve(node)
        if "const" in node:
            return "`%s`" % json.dumps(node["const"])
        if "enum" in node:
            return " or ".join("`%s`" % json.dumps(v) for v in node["enum"])
        if "anyOf" in node:
            return "string"
        kinds = node.get("type", "any")
        kinds = kinds if isinstance(kinds, list) else [kinds]
        text = " or ".join(kinds)
        if "array" in kinds and "items" in node:
            items = self.resolve(node["items"])
            text = "array of %s" % ("objects (below)" if "properties" in items else self.type_text(items))
        return text

    @staticmethod
    def range_text(node):
        """Events state their values' ranges; commands name the range a value is clamped to."""
        if "x-clamp" in node:
            clamp = node["x-clamp"]
            if "maximum" in clamp:
                return "clamped to %s..%s" % (number(clamp["minimum"]), number(clamp["maximum"]))
            return "below %s reads as %s" % (number(clamp["minimum"]), number(clamp["minimum"]))
        parts = []
        if "minimum" in node and "maximum" in node:
            parts.append("%s..%s" % (number(node["minimum"]), number(node["maximum"])))
        elif "minimum" in node:
            parts.append("≥ %s" % number(node["minimum"]))
        elif "exclusiveMinimum" in node:
            parts.append("> %s" % number(node["exclusiveMinimum"]))
        elif "maximum" in node:
            parts.append("≤ %s" % number(node["maximum"]))
        return ", ".join(parts)

    def members(self, node, required_all=False, prefix=""):
        """A table of the object's members and, after it, one table per nested object."""
        node = self.resolve(node)
        properties = node.get("properties", {})
        required = set(node.get("required", properties if required_all else []))
        rows, nested = [], []
        for name, member in properties.items():
            member = self.resolve(member)
            if name in ("action",) and "const" in member:
                continue
            fallback = json.dumps(member["default"], ensure_ascii=False) if "default" in member else ""
            presence = "always" if name in required else "optional"
            rows.append("| `%s` | %s | %s | %s | %s | %s |" % (
                prefix + name, self.type_text(member), self.range_text(member), fallback or "", presence,
                member.get("description", "").replace("|", "\\|")))
            target = self.resolve(member["items"]) if "items" in member else member
            if "properties" in target:
                nested.append((prefix + name + ("[]" if "items" in member else ""), target))
        if rows:
            self.lines += ["| Member | Type | Range | Default or fallback | Present | Meaning |",
                           "|---|---|---|---|---|---|"] + rows + [""]
        for name, target in nested:
            self.lines += ["`%s`: %s" % (name, target.get("description", "")), ""]
            self.members(target, required_all, prefix=name + ".")


def number(value):
    return ("%g" % value) if isinstance(value, float) else str(value)


def commands_section(schema):
    doc = Document(schema)
    doc.lines += ["## Commands", "", schema["description"], ""]
    for branch in schema["allOf"]:
        action = branch["if"]["properties"]["action"]["const"]
        node = doc.resolve(branch["then"])
        doc.lines += ["### `%s`" % action, "", node["description"], ""]
        answers = node.get("x-answers", [])
        doc.lines += ["Answer: %s %s" % (", ".join("`%s`" % a for a in answers) + "." if answers else "none.",
                                          node.get("x-correlation", "")), ""]
        doc.members(node)
    return doc.lines


def events_section(schema):
    doc = Document(schema)
    doc.lines += ["## Events", "", schema["description"], ""]
    done = set()
    for branch in schema["allOf"]:
        event_type = branch["if"]["properties"]["type"]["const"]
        target = branch["then"]["$ref"]
        if target in done:
            continue
        done.add(target)
        node = doc.resolve(branch["then"])
        names = node["properties"]["type"].get("enum", [event_type])
        doc.lines += ["### %s" % ", ".join("`%s`" % n for n in names), "", node["description"], ""]
        doc.members(node, required_all=True)
        messages = doc.resolve(node["properties"].get("message", {})).get("anyOf", [])
        if messages:
            doc.lines += ["Messages:", "", "| \"message\" | When |", "|---|---|"]
            for entry in messages:
                text = "`%s`" % entry["const"] if "const" in entry else "(other text)"
                doc.lines.append("| %s | %s |" % (text, entry["description"]))
            doc.lines.append("")
    return doc.lines


def render():
    lines = ["# The engine's protocol", "",
             "Generated by `scripts/generate_protocol_docs.py` from `protocol/commands.schema.json` and "
             "`protocol/events.schema.json` (JSON Schema 2020-12); edit those and run the script again.", ""]
    lines += commands_section(load("commands.schema.json"))
    lines += events_section(load("events.schema.json"))
    return "\n".join(lines).rstrip("\n") + "\n"


def main():
    text = render()
    if "--check" in sys.argv[1:]:
        with open(OUTPUT, encoding="utf-8") as f:
            if f.read() != text:
                sys.exit("docs/protocol.md is out of date: run /usr/bin/python3 scripts/generate_protocol_docs.py")
        return
    with open(OUTPUT, "w", encoding="utf-8") as f:
        f.write(text)


if __name__ == "__main__":
    main()
