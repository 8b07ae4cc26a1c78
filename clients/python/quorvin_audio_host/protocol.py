"""The engine's protocol as its schemas describe it: checks that a command or an event line
conforms, including the order of an event's members, which JSON Schema cannot express."""

import json
import os

PROTOCOL_DIR = os.environ.get(
    "QUORVIN_PROTOCOL_DIR",
    os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "protocol"))


def load_schema(name):
    with open(os.path.join(PROTOCOL_DIR, name), encoding="utf-8") as f:
        return json.load(f)


class ProtocolViolation(AssertionError):
    pass


class Conformance:
    """Validates commands and events against protocol/commands.schema.json and
    protocol/events.schema.json (needs the jsonschema module)."""

    def __init__(self):
        import jsonschema

        self.commands = load_schema("commands.schema.json")
        self.events = load_schema("events.schema.json")
        self._command_validator = jsonschema.Draft202012Validator(self.commands)
        self._event_validator = jsonschema.Draft202012Validator(self.events)
        self.actions = set(self.commands["properties"]["action"]["enum"])

    @staticmethod
    def _first_problem(validator, instance):
        import jsonschema

        error = jsonschema.exceptions.best_match(validator.iter_errors(instance))
        if error is None:
            return None
        where = "/".join(str(p) for p in error.absolute_path)
        return "%s%s" % ("at %s: " % where if where else "", error.message)

    def command_problem(self, command):
        """Why `command` (a parsed object) is not a valid command, or None."""
        return self._first_problem(self._command_validator, command)

    def event_problem(self, event):
        """Why `event` (a parsed object, members in the order read) is not a valid event, or None."""
        problem = self._first_problem(self._event_validator, event)
        if problem is None:
            problem = self._order_problem(self._event_schema(event.get("type")), event, event.get("type"))
        return problem

    def check_command(self, command):
        problem = self.command_problem(command)
        if problem:
            raise ProtocolViolation("command %r does not conform: %s" % (command, problem))

    def _resolve(self, schema):
        while "$ref" in schema:
            schema = self.events["$defs"][schema["$ref"].rsplit("/", 1)[1]]
        return schema

    def _event_schema(self, event_type):
        for branch in self.events["allOf"]:
            if branch["if"]["properties"]["type"]["const"] == event_type:
                return self._resolve(branch["then"])
        return {}

    def _order_problem(self, schema, instance, where):
        schema = self._resolve(schema)
        if isinstance(instance, dict) and "properties" in schema:
            order = list(schema["properties"])
            positions = [order.index(key) for key in instance if key in order]
            if positions != sorted(positions):
                return "at %s: members %s are not in the order %s" % (where, list(instance), order)
            for key, value in instance.items():
                if key in schema["properties"]:
                    problem = self._order_problem(schema["properties"][key], value, "%s/%s" % (where, key))
                    if problem:
                        return problem
        elif isinstance(instance, list) and "items" in schema:
            for index, item in enumerate(instance):
                problem = self._order_problem(schema["items"], item, "%s/%d" % (where, index))
                if problem:
                    return problem
        return None
