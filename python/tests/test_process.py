"""The package in a process of its own: how the library is found, and a
process that ends while events arrive."""

from __future__ import annotations

import contextlib
import ctypes.util
import os
import subprocess
import sys
from pathlib import Path
from typing import Dict, Iterator, List, Optional

import pytest

import norbeck
from norbeck import raw

from conftest import ANSWER_LIMIT_S, LineReader, Sim

pytestmark = pytest.mark.skipif(sys.platform == "win32", reason="library names and links of POSIX systems")


def python(code: str, env: Dict[str, str]) -> "subprocess.CompletedProcess[str]":
    return subprocess.run(
        [sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=4 * ANSWER_LIMIT_S
    )


@contextlib.contextmanager
def python_child(script: str, env: Optional[Dict[str, str]] = None) -> Iterator[LineReader]:
    """A python running script; yields the lines of its standard output.
    When the block ends normally the child must exit 0 with nothing on
    standard error; when it does not, the child is killed."""
    child = subprocess.Popen([sys.executable, "-c", script], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    assert child.stdout is not None and child.stderr is not None
    try:
        yield LineReader(child.stdout.fileno())
        code = child.wait(timeout=4 * ANSWER_LIMIT_S)
        assert (code, child.stderr.read()) == (0, b"")
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
        child.stdout.close()
        child.stderr.close()


def bare_env(library_dir: Optional[Path]) -> Dict[str, str]:
    env = {k: v for k, v in os.environ.items() if k not in ("NORBECK_LIBRARY", "LD_LIBRARY_PATH")}
    if library_dir is not None:
        env["LD_LIBRARY_PATH"] = str(library_dir)
    return env


def built_library() -> str:
    return os.path.realpath(raw.library._name)


@pytest.mark.parametrize(
    "files,loaded",
    [
        (["libNorbeck.so.1", "libNorbeck.so"], "libNorbeck.so.1"),
        (["libNorbeck.so"], "libNorbeck.so"),
    ],
)
def test_library_by_soname_then_development_name(tmp_path: Path, files: List[str], loaded: str) -> None:
    for name in files:
        (tmp_path / name).symlink_to(built_library())
    # A libNorbeck.so.1 in the system's library cache (an installed
    # libnorbeck1) is found by its soname before the development name: the
    # loader is right to take it, so the expected name follows what the
    # machine holds, and the file must then be the machine's, not ours.
    installed = ctypes.util.find_library("Norbeck")
    if "libNorbeck.so.1" not in files and installed == "libNorbeck.so.1":
        loaded = "libNorbeck.so.1"
    code = (
        "import norbeck, ctypes\n"
        "print(norbeck.raw.library_name)\n"
        "print([l.split()[-1] for l in open('/proc/self/maps') if 'libNorbeck' in l][0])\n"
    )
    done = python(code, bare_env(tmp_path))
    assert done.returncode == 0, done.stderr
    name, path = done.stdout.split()
    assert name == loaded
    assert (os.path.realpath(path) == built_library()) == (loaded in files), path


def test_norbeck_library_names_the_file(tmp_path: Path) -> None:
    copy = tmp_path / "renamed.so"
    copy.symlink_to(built_library())
    env = bare_env(None)
    env["NORBECK_LIBRARY"] = str(copy)
    done = python("import norbeck; print(norbeck.raw.library_name, norbeck.library_version())", env)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split()[0] == str(copy)


def test_a_missing_library_is_an_import_error_naming_what_was_tried(tmp_path: Path) -> None:
    env = bare_env(None)
    env["NORBECK_LIBRARY"] = str(tmp_path / "libNorbeck.so.1")
    done = python("import norbeck", env)
    assert done.returncode != 0
    assert "ImportError" in done.stderr and str(tmp_path / "libNorbeck.so.1") in done.stderr
    assert "NORBECK_LIBRARY" in done.stderr
    if ctypes.util.find_library("Norbeck") is None:
        done = python("import norbeck", bare_env(tmp_path))
        assert "ImportError" in done.stderr
        assert "libNorbeck.so.1:" in done.stderr and "libNorbeck.so:" in done.stderr
        assert "libnorbeck1" in done.stderr


def test_a_library_without_the_functions_is_refused(tmp_path: Path) -> None:
    other = ctypes.util.find_library("m")
    if other is None:
        pytest.skip("no libm to stand in for a foreign library")
    env = bare_env(None)
    env["NORBECK_LIBRARY"] = other
    done = python("import norbeck", env)
    assert "ImportError" in done.stderr and "has no function Connect" in done.stderr


def test_a_process_ending_while_events_arrive_exits_cleanly(sim: Sim) -> None:
    # The process takes one event and returns from its script without
    # closing, while hundreds more are on their way to its callbacks.
    script = (
        "import sys, norbeck\n"
        f"m = norbeck.connect(port={sim.link!r})\n"
        "print('ready', flush=True)\n"
        "next(m.events())\n"
        "print('first', flush=True)\n"
    )
    with python_child(script) as lines:
        assert lines.line() == "ready"
        sim.commands([f"event alarm {i % 3}" for i in range(500)])
        assert lines.line() == "first"
    # The line was let go: this process opens it.
    with norbeck.connect(port=sim.link) as mcu:
        assert mcu.mcu_version >= 0


def test_raw_functions_serve_a_port_of_a_c_program(sim: Sim) -> None:
    # A C program's way, line by line: its own callback object, kept alive
    # by the program, removed again with NULL_CALLBACK before Disconnect.
    script = (
        "import ctypes, threading\n"
        "from norbeck import raw\n"
        "got = []\n"
        "arrived = threading.Event()\n"
        "def on_alarm(code):\n"
        "    got.append(code)\n"
        "    arrived.set()\n"
        "alarm = raw.EventCallback(on_alarm)\n"
        "raw.RegisterCallBackFunction(raw.NULL_CALLBACK, alarm)\n"
        "assert raw.Connect() == raw.SUCCESS\n"
        "v = ctypes.c_int32(-1)\n"
        "assert raw.GetMCUVersion(ctypes.byref(v)) == raw.SUCCESS\n"
        "h, m, s = ctypes.c_int32(), ctypes.c_int32(), ctypes.c_int32()\n"
        "assert raw.SetAlarmTimer(6, 7, 8) == raw.SUCCESS\n"
        "assert raw.GetAlarmTimer(ctypes.byref(h), ctypes.byref(m), ctypes.byref(s)) == raw.SUCCESS\n"
        "major, minor = ctypes.c_int32(-1), ctypes.c_int32(-1)\n"
        "raw.Get_DLL_Version(ctypes.byref(major), ctypes.byref(minor))\n"
        "print(v.value, h.value, m.value, s.value, major.value >= 0, flush=True)\n"
        "assert arrived.wait(60)\n"
        "raw.RegisterCallBackFunction(raw.NULL_CALLBACK, raw.NULL_CALLBACK)\n"
        "raw.Disconnect()\n"
        "print(got, flush=True)\n"
    )
    sim.command("set version 66")
    env = dict(os.environ, NORBECK_PORT=sim.link)
    with python_child(script, env) as lines:
        assert lines.line() == "66 6 7 8 True"
        sim.command("event alarm 2")
        assert lines.line() == "[2]"
