#!/usr/bin/python3
"""Validates norbeckctl output read from standard input against one
definition of cli/norbeckctl.schema.json.

usage: validate_json.py SCHEMA DEFINITION [--lines]

--lines: every line is one document (JSON Lines).  Exit 0 when all are valid,
1 with the reasons otherwise, 2 when the schema itself is not valid.
"""
import json
import sys

import jsonschema


def main() -> int:
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    with open(sys.argv[1], encoding="utf-8") as f:
        schema = json.load(f)
    try:
        jsonschema.Draft202012Validator.check_schema(schema)
    except jsonschema.SchemaError as e:
        print(f"the schema is not valid: {e.message}", file=sys.stderr)
        return 2
    definition = sys.argv[2]
    if definition not in schema["$defs"]:
        print(f"no definition {definition!r} in the schema", file=sys.stderr)
        return 2
    one = dict(schema)
    del one["anyOf"]
    one["$ref"] = "#/$defs/" + definition
    validator = jsonschema.Draft202012Validator(one)
    whole = jsonschema.Draft202012Validator(schema)
    text = sys.stdin.read()
    documents = [line for line in text.splitlines() if line.strip()] if "--lines" in sys.argv else [text]
    if not documents:
        print("no document on standard input", file=sys.stderr)
        return 1
    failed = 0
    for number, doc in enumerate(documents, 1):
        try:
            instance = json.loads(doc)
        except json.JSONDecodeError as e:
            print(f"document {number} is not JSON ({e}): {doc!r}", file=sys.stderr)
            failed += 1
            continue
        errors = list(validator.iter_errors(instance))
        if not whole.is_valid(instance):
            errors.append("not valid against the whole schema (anyOf)")
        for error in errors:
            message = error.message if hasattr(error, "message") else error
            path = "/".join(str(p) for p in getattr(error, "absolute_path", []))
            print(f"document {number}: {definition} at /{path}: {message}", file=sys.stderr)
        failed += 1 if errors else 0
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
