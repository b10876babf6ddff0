#!/usr/bin/env python3
"""norbeckctl's JSON schema against the model's tables: the enums of the
delays, names and codes in cli/norbeckctl.schema.json must be those the
programs print (model/values.h), with null where a code may be unknown, and
each delay table is written once in the schema.

Usage: tables_in_schema.py MODEL_TABLES_PROGRAM SCHEMA_JSON"""

import json
import subprocess
import sys


def main() -> int:
    program, schema_path = sys.argv[1:3]
    tables = json.loads(subprocess.run([program], check=True, capture_output=True, text=True).stdout)
    with open(schema_path, encoding="utf-8") as f:
        text = f.read()
    defs = json.loads(text)["$defs"]
    value, setting = defs["value"], defs["setting"]
    sim_cards = sorted(tables["sim_card"].values())
    checks = [
        ("$defs/power_off_s", defs["power_off_s"], tables["power_off_delays_s"] + [None]),
        ("$defs/power_on_s", defs["power_on_s"], tables["power_on_delays_s"] + [None]),
        ("$defs/os_control_name", defs["os_control_name"], tables["os_control"] + [None]),
        ("$defs/value/power_type", value["power_type"]["properties"]["value"], tables["power_type"] + [None]),
        ("$defs/value/sim", value["sim"]["properties"]["value"], sim_cards + [None]),
        ("$defs/setting/battery_protection", setting["battery_protection"],
         list(range(len(tables["battery_protection"]))) + [None]),
        ("$defs/setting/sim", setting["sim"], sim_cards + [None]),
        ("$defs/setting/boot_mode", setting["boot_mode"], tables["boot_mode"]),
    ]
    failures = [f"{where}: {node.get('enum')} != {want}" for where, node, want in checks if node.get("enum") != want]
    # The status and the settings file refer to the one table.
    for key in ("power_off_s", "power_on_s"):
        refs = text.count(f'"{key}": {{"$ref": "#/$defs/{key}"}}')
        if refs != 2:
            failures.append(f"{key}: {refs} references to $defs/{key}, expected 2 (status and settings)")
    for f in failures:
        print(f"mismatch: {f}", file=sys.stderr)
    print(f"{len(checks)} tables compared, {len(failures)} mismatches")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
