#!/usr/bin/python3
"""Reads the Prometheus text format on standard input with the Python
client's parser and prints what it understood, one line each:
  family NAME TYPE
  NAME{label="value",...} VALUE     (labels sorted, values JSON-quoted)
Exit status 1 with the parser's complaint on standard error when the text
does not parse."""
import json
import sys

from prometheus_client.parser import text_string_to_metric_families


def main() -> int:
    try:
        for family in text_string_to_metric_families(sys.stdin.read()):
            print(f"family {family.name} {family.type}")
            for sample in family.samples:
                labels = ",".join(
                    f"{k}={json.dumps(v)}" for k, v in sorted(sample.labels.items()))
                print(f"{sample.name}{{{labels}}} {sample.value!r}")
    except ValueError as e:
        print(f"parse error: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
