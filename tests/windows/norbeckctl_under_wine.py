#!/usr/bin/python3
"""norbeckctl.exe under Wine: a table of command lines and what each must
give (exit code, the first line of standard output or error, the JSON
output valid against cli/norbeckctl.schema.json), the same exit codes as
the Linux tests (tests/cli) give in the same situations.

usage: norbeckctl_under_wine.py --wine WINE --exe NORBECKCTL_EXE --schema SCHEMA
           --scratch DIR [--wineserver WINESERVER] [--sim-control LINK] [--data-pipe NAME] [--control-pipe NAME]

Runs inside norbeck-wine-bridge, which puts the simulator on COM5 (and its
command channel on --sim-control, the Linux path of COM6, through which
this sends an event while `events --follow` waits).  WINEPREFIX names the
prefix.

--data-pipe and --control-pipe name norbeckd's pipes (NORBECK_SOCKET and
NORBECK_CONTROL_SOCKET for norbeckctl.exe).  By default they are names no
program serves: the library then opens COM5 itself, and the control verbs
find no service.  The table here is that situation; runs against
norbeckd.exe give the names of its pipes and a table of their own.

Exits 0 when every case passed, 1 otherwise (each failure on stderr).
"""
import argparse
import json
import os
import subprocess
import sys
import threading
import time

import jsonschema

# Time for one norbeckctl.exe run under Wine on a loaded machine; the verbs
# themselves end within a few seconds (Connect is bounded, a call 1 s).
RUN_TIMEOUT_S = 120


class Case:
    """One command line and what it must give.

    first: the first line of the stream (stdout when `stream` is "out",
    else stderr) must start with this; contains: the whole stream must
    contain this; schema: the definition stdout must be valid against
    (with --json)."""

    def __init__(self, args, exit_code, first=None, contains=None, stream="err", schema=None,
                 json_at=None):
        self.args = args
        self.exit_code = exit_code
        self.first = first
        self.contains = contains
        self.stream = stream
        self.schema = schema
        self.json_at = json_at  # (JSON pointer, value) in the --json output


def cases(scratch_win, absent_control, absent_data):
    settings = scratch_win + "\\settings.json"
    start = "start the service (sc start norbeckd, or net start norbeckd)"
    table = [
        # Help, version, usage errors (exit 2 before anything is opened).
        Case(["--help"], 0, first="norbeckctl 1.", stream="out", contains="130  interrupted"),
        Case(["status", "--help"], 0, contains="Usage: norbeckctl status", stream="out"),
        Case(["--version"], 0, first="norbeckctl 1.", stream="out"),
        Case(["frobnicate"], 2, first="norbeckctl: unknown verb 'frobnicate'"),
        Case(["--json", "frobnicate"], 2, stream="out", schema="error",
             json_at=("/error/code", "usage")),
        Case(["status", "--bogus"], 2, contains="--bogus"),
        Case(["set", "wifi", "maybe"], 2, contains="allowed: on, off"),
        Case(["set", "delay", "off=7min"], 2,
             contains="allowed: 20s, 1min, 5min, 10min, 30min, 1h, 6h, 18h"),
        Case(["events", "--count", "0"], 2, contains="count"),
        Case(["shutdown", "test", "256"], 2, contains="0..255"),
        Case(["config", "apply", scratch_win], 2, contains=scratch_win + " is a directory"),
        Case(["config", "apply", scratch_win + "\\missing.json"], 2, first="norbeckctl: cannot read "),
        # Every verb that reads, on COM5 (the default when no norbeckd pipe
        # exists), in text and in JSON.
        Case(["get", "supply-voltage"], 0, stream="out"),
        Case(["--json", "get", "supply-voltage"], 0, stream="out", schema="get",
             json_at=("/item", "supply_voltage_mv")),
        Case(["get", "mcu-version"], 0, stream="out"),
        Case(["--json", "get", "mcu-version"], 0, stream="out", schema="get"),
        Case(["get", "wifi"], 0, stream="out"),
        Case(["--json", "get", "wake-alarm"], 0, stream="out", schema="get"),
        Case(["get", "library-version"], 0, stream="out"),
        Case(["status"], 0, stream="out"),
        Case(["--json", "status"], 0, stream="out", schema="status",
             json_at=("/via", "serial")),
        Case(["version"], 0, first="norbeckctl", stream="out"),
        Case(["--json", "version"], 0, stream="out", schema="version"),
        Case(["check"], 0, first="rule", stream="out",
             contains="the default port COM5 (NORBECK_PORT is not set; no norbeckd pipe at "
             + absent_data + ")"),
        Case(["--json", "check"], 0, stream="out", schema="check", json_at=("/port", "COM5")),
        Case(["config", "dump"], 0, first="{", stream="out"),
        Case(["--json", "config", "dump"], 0, stream="out", schema="config_dump"),
        # A settings file read through the Windows file functions; the
        # dry run writes nothing.
        Case(["--json", "config", "apply", "--dry-run", settings], 0, stream="out",
             schema="config_apply"),
        # The Windows clock (localtime_s) to the MCU.
        Case(["--json", "rtc", "sync"], 0, stream="out", schema="rtc"),
        Case(["--port", "COM5", "get", "wifi"], 0, stream="out"),
        # A missing COM port: exit 3 naming it and the fix.
        Case(["--port", "COM7", "get", "wifi"], 3,
             first="norbeckctl: COM7 does not exist; set --port or NORBECK_PORT"),
        Case(["--json", "--port", "COM7", "status"], 3, stream="out", schema="error",
             json_at=("/error/code", "no-device")),
        Case(["--port", "COM7", "check"], 3, contains="COM7 does not exist"),
        # A norbeckd pipe named by --port that nobody serves: no service.
        Case(["--port", "\\\\.\\pipe\\norbeck-nobody", "get", "wifi"], 3,
             first="norbeckctl: nothing listens on \\\\.\\pipe\\norbeck-nobody (norbeckd "
             "stopped?); " + start),
        # No service (its control pipe absent): exit 3 naming the pipe and
        # how to start the service.
        Case(["shutdown", "status"], 3,
             first="norbeckctl: norbeckd does not answer on " + absent_control
             + " (not running?); " + start),
        Case(["--json", "shutdown", "status"], 3, stream="out", schema="error",
             json_at=("/error/code", "no-device")),
        Case(["reload"], 3, first="norbeckctl: norbeckd does not answer on " + absent_control),
        Case(["events"], 3,
             first="norbeckctl: the event history is kept by norbeckd, and its control pipe "
             + absent_control + " does not answer"),
        # Following the library's events: none within the time-out.
        Case(["events", "--follow", "--timeout", "1"], 0,
             first="norbeckctl: watching events on COM5 (serial, default)"),
    ]
    return table


def first_line(text):
    return text.split("\n", 1)[0]


def run(wine, exe, args, env, timeout=RUN_TIMEOUT_S):
    p = subprocess.run([wine, exe] + args, env=env, capture_output=True, timeout=timeout)
    # A console program's text mode writes CR LF.
    out = p.stdout.decode("utf-8", "replace").replace("\r\n", "\n")
    err = p.stderr.decode("utf-8", "replace").replace("\r\n", "\n")
    return p.returncode, out, err


class Validator:
    def __init__(self, path):
        with open(path, encoding="utf-8") as f:
            self.schema = json.load(f)
        self.whole = jsonschema.Draft202012Validator(self.schema)

    def problems(self, text, definition, lines=False):
        one = dict(self.schema)
        del one["anyOf"]
        one["$ref"] = "#/$defs/" + definition
        validator = jsonschema.Draft202012Validator(one)
        docs = [l for l in text.splitlines() if l.strip()] if lines else [text]
        found = []
        for doc in docs:
            try:
                instance = json.loads(doc)
            except json.JSONDecodeError as e:
                found.append(f"not JSON ({e}): {doc!r}")
                continue
            found += [e.message for e in validator.iter_errors(instance)]
            if not self.whole.is_valid(instance):
                found.append("not valid against the whole schema (anyOf)")
        return found


def json_pointer(doc, pointer):
    for part in pointer.strip("/").split("/"):
        doc = doc[int(part)] if isinstance(doc, list) else doc[part]
    return doc


def check_case(c, code, out, err, validator):
    failures = []
    text = out if c.stream == "out" else err
    if code != c.exit_code:
        failures.append(f"exit {code}, expected {c.exit_code}")
    if c.first is not None and not first_line(text).startswith(c.first):
        failures.append(f"first line {first_line(text)!r} does not start with {c.first!r}")
    if c.contains is not None and c.contains not in text:
        failures.append(f"no {c.contains!r} in the output")
    if c.schema is not None:
        failures += [f"schema {c.schema}: {p}" for p in validator.problems(out, c.schema)]
    if c.json_at is not None:
        try:
            value = json_pointer(json.loads(out), c.json_at[0])
            if value != c.json_at[1]:
                failures.append(f"{c.json_at[0]} is {value!r}, expected {c.json_at[1]!r}")
        except (ValueError, KeyError, IndexError, TypeError) as e:
            failures.append(f"no {c.json_at[0]} in the JSON ({e})")
    return failures


def follow_an_event(args, env, validator):
    """events --follow gets an event the simulator sends while it waits:
    the library's callback, the queue and the Windows event wake the loop."""
    if not args.sim_control:
        return []
    result = {}

    def follow():
        result["run"] = run(args.wine, args.exe,
                            ["events", "--follow", "--count", "1", "--timeout", "60"], env)

    t = threading.Thread(target=follow)
    t.start()
    # The event goes out once norbeckctl.exe has connected: it says so on
    # stderr, which this cannot see before the end, so send it a few
    # times, a second apart, until the run ends.
    fd = os.open(args.sim_control, os.O_RDWR | os.O_NOCTTY)
    try:
        import termios
        import tty
        tty.setraw(fd)
        termios.tcflush(fd, termios.TCIOFLUSH)
        deadline = time.monotonic() + 60
        while t.is_alive() and time.monotonic() < deadline:
            os.write(fd, b"event shutdown 2\n")
            t.join(1.0)
    finally:
        os.close(fd)
    t.join()
    code, out, err = result["run"]
    failures = []
    if code != 0:
        failures.append(f"exit {code}, expected 0; stderr: {err!r}")
    failures += [f"schema event: {p}" for p in validator.problems(out, "event", lines=True)]
    lines = [l for l in out.splitlines() if l.strip()]
    if len(lines) != 1:
        failures.append(f"{len(lines)} events printed, expected 1: {out!r}")
    elif json.loads(lines[0]).get("code") != 2:
        failures.append(f"not the shutdown event with code 2: {lines[0]}")
    return failures


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--wine", required=True)
    ap.add_argument("--exe", required=True)
    ap.add_argument("--schema", required=True)
    ap.add_argument("--wineserver", default="wineserver")
    ap.add_argument("--sim-control")
    ap.add_argument("--data-pipe", default="\\\\.\\pipe\\norbeck-test-absent-%d" % os.getpid())
    ap.add_argument("--control-pipe",
                    default="\\\\.\\pipe\\norbeck-control-test-absent-%d" % os.getpid())
    ap.add_argument("--scratch", required=True, help="a Linux directory for the test's files")
    args = ap.parse_args()

    os.makedirs(args.scratch, exist_ok=True)
    with open(os.path.join(args.scratch, "settings.json"), "w", encoding="utf-8") as f:
        f.write('{"wifi": true, "delay": {"power_off_s": 20}}\n')
    scratch_win = "Z:" + os.path.abspath(args.scratch).replace("/", "\\")

    env = dict(os.environ)
    env.pop("NORBECK_PORT", None)
    env["NORBECK_SOCKET"] = args.data_pipe
    env["NORBECK_CONTROL_SOCKET"] = args.control_pipe
    env.setdefault("WINEDEBUG", "-all")
    validator = Validator(args.schema)
    # No persistent server (wineserver -p): the Wine services the first run
    # starts inherit its output pipes and would then hold them open for good.
    try:
        return run_all(args, env, scratch_win, validator)
    finally:
        # The prefix's server ends with the test, not 3 s after it.
        for action in ("-k", "-w"):
            subprocess.run([args.wineserver, action], env=env, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)


def run_all(args, env, scratch_win, validator):
    failed = 0
    passed = 0
    for c in cases(scratch_win, args.control_pipe, args.data_pipe):
        code, out, err = run(args.wine, args.exe, c.args, env)
        failures = check_case(c, code, out, err, validator)
        if failures:
            failed += 1
            print(f"FAIL norbeckctl {' '.join(c.args)}:", file=sys.stderr)
            for f in failures:
                print(f"  {f}", file=sys.stderr)
            print(f"  stdout: {out[:2000]!r}\n  stderr: {err[:2000]!r}", file=sys.stderr)
        else:
            passed += 1
    failures = follow_an_event(args, env, validator)
    if failures:
        failed += 1
        print("FAIL norbeckctl events --follow with an event from the simulator:", file=sys.stderr)
        for f in failures:
            print(f"  {f}", file=sys.stderr)
    elif args.sim_control:
        passed += 1
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
