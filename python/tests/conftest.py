"""Fixtures: the simulator (norbeck-mcu-sim) and norbeckd, started in a
temporary directory for each test and stopped after it.

Environment: NORBECK_LIBRARY names the library to test, NORBECK_MCU_SIM the
simulator program, NORBECKD the service program.  When a variable is unset
the program is looked up on PATH; set but empty, the tests that need it are
skipped."""

from __future__ import annotations

import os
import select
import shutil
import socket
import subprocess
import time
from pathlib import Path
from typing import Dict, Iterator, List, Optional

import pytest

try:
    import norbeck
except ImportError as e:  # pragma: no cover - depends on the machine
    if os.environ.get("NORBECK_LIBRARY"):
        raise
    pytest.skip(f"the device library is not installed and NORBECK_LIBRARY is not set: {e}", allow_module_level=True)

#: Bound for a child program's answer: generous for a loaded machine.
ANSWER_LIMIT_S = 30.0


@pytest.fixture(autouse=True, scope="session")
def no_system_service(tmp_path_factory: pytest.TempPathFactory) -> Iterator[None]:
    """The library in these tests never reaches a norbeckd or a port of the
    machine's own: NORBECK_SOCKET names a socket that does not exist unless a
    test names its own, and NORBECK_PORT and NORBECK_CONTROL_SOCKET are unset."""
    saved = {k: os.environ.get(k) for k in ("NORBECK_SOCKET", "NORBECK_PORT", "NORBECK_CONTROL_SOCKET")}
    os.environ["NORBECK_SOCKET"] = str(tmp_path_factory.mktemp("no-service") / "none.sock")
    os.environ.pop("NORBECK_PORT", None)
    os.environ.pop("NORBECK_CONTROL_SOCKET", None)
    yield
    for k, v in saved.items():
        if v is None:
            os.environ.pop(k, None)
        else:
            os.environ[k] = v


class LineReader:
    """Lines from a pipe, each waited for at most a bound."""

    def __init__(self, fd: int) -> None:
        self.fd = fd
        self.buffer = b""

    def line(self, limit: float = ANSWER_LIMIT_S) -> str:
        deadline = time.monotonic() + limit
        while b"\n" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError(f"no line within {limit} s (have {self.buffer!r})")
            ready, _, _ = select.select([self.fd], [], [], left)
            if ready:
                chunk = os.read(self.fd, 65536)
                if not chunk:
                    raise EOFError(f"the program ended (have {self.buffer!r})")
                self.buffer += chunk
        line, _, self.buffer = self.buffer.partition(b"\n")
        return line.decode()


def sim_program() -> str:
    # Set (even empty) it decides; unset, the program on PATH.
    path = os.environ["NORBECK_MCU_SIM"] if "NORBECK_MCU_SIM" in os.environ else shutil.which("norbeck-mcu-sim")
    if not path:
        pytest.skip("norbeck-mcu-sim not found: set NORBECK_MCU_SIM to the simulator program")
    return path


class Sim:
    """norbeck-mcu-sim on a pseudo-terminal, reached through a link in a
    temporary directory; each command answers with one line."""

    def __init__(self, directory: Path) -> None:
        self.link = str(directory / "mcu")
        self.process = subprocess.Popen(
            [sim_program(), "--link", self.link],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
        )
        assert self.process.stdout is not None
        self.reader = LineReader(self.process.stdout.fileno())
        self.pty = self.reader.line()

    def command(self, line: str) -> str:
        return self.commands([line])[0]

    def commands(self, lines: List[str]) -> List[str]:
        """Sends the lines, a hundred at a time (so that the answers never
        fill the pipe while lines are still being written); their answers,
        each checked to be "ok"."""
        assert self.process.stdin is not None
        answers: List[str] = []
        for start in range(0, len(lines), 100):
            chunk = lines[start : start + 100]
            self.process.stdin.write("".join(f"{line}\n" for line in chunk).encode())
            self.process.stdin.flush()
            answers += [self.reader.line() for _ in chunk]
        for line, answer in zip(lines, answers):
            assert answer.startswith("ok"), f"simulator: {line!r} -> {answer!r}"
        return answers

    def show(self) -> Dict[str, str]:
        return dict(f.split("=", 1) for f in self.command("show")[3:].split())

    def log(self) -> List[str]:
        """The requests received since the start or "clear", one
        "class XX command XX data [..] wire .." line each."""
        head = self.command("log")
        count = int(head.split()[1])
        return [self.reader.line().split(": ", 1)[1] for _ in range(count)]

    def quit(self) -> None:
        """The device goes away: the simulator ends and its pty closes."""
        if self.process.poll() is None:
            assert self.process.stdin is not None
            try:
                self.process.stdin.write(b"quit\n")
                self.process.stdin.close()
            except BrokenPipeError:
                pass
            try:
                self.process.wait(timeout=ANSWER_LIMIT_S)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        if self.process.stdout is not None:
            self.process.stdout.close()


@pytest.fixture
def sim(tmp_path: Path) -> Iterator[Sim]:
    s = Sim(tmp_path)
    try:
        yield s
    finally:
        s.quit()


@pytest.fixture
def mcu(sim: Sim) -> Iterator["norbeck.Mcu"]:
    with norbeck.connect(port=sim.link) as m:
        yield m


def take(mcu: "norbeck.Mcu", count: int) -> List["norbeck.Event"]:
    """count events, each waited for at most ANSWER_LIMIT_S (fewer when one
    does not come in time)."""
    got: List[norbeck.Event] = []
    for event in mcu.events(timeout=ANSWER_LIMIT_S):
        got.append(event)
        if len(got) == count:
            break
    return got


def sandbox(directory: Path) -> str:
    """Configuration that keeps everything a test's norbeckd writes, reads and
    runs in the test's own directory (the history, the control socket, the
    hooks, the metrics file) and gives it a shutdown command that does
    nothing: never the system's /run/norbeck, /var/lib/norbeck or
    /etc/norbeck, never a real poweroff."""
    hooks = directory / "hooks.d"
    hooks.mkdir(mode=0o755, exist_ok=True)
    return (
        "[Shutdown]\nCommand=/bin/true\n"
        f"[History]\nPath={directory / 'history.jsonl'}\n"
        f"[Control]\nPath={directory / 'control.sock'}\n"
        f"[Hooks]\nDirectory={hooks}\n"
        "[Metrics]\nTextfilePath=\n"
    )


class Service:
    """norbeckd in the foreground on the simulator's link; ready when it
    reports READY=1 on a notify socket of the test's own."""

    def __init__(self, program: str, directory: Path, port: str) -> None:
        self.socket = str(directory / "norbeckd.sock")
        config = directory / "norbeckd.conf"
        config.write_text(f"[Device]\nPort={port}\n" + sandbox(directory))
        notify_path = str(directory / "notify")
        self.notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.notify.bind(notify_path)
        self.log_path = directory / "norbeckd.log"
        env = dict(os.environ, NOTIFY_SOCKET=notify_path)
        env.pop("NORBECK_PORT", None)
        with open(self.log_path, "wb") as log:
            self.process = subprocess.Popen(
                [program, "--foreground", "--config", str(config), "--socket", self.socket, "--log-target=stderr"],
                stdin=subprocess.DEVNULL,
                stdout=log,
                stderr=log,
                env=env,
            )
        self.wait_message("READY=1")

    def wait_message(self, text: str) -> None:
        deadline = time.monotonic() + ANSWER_LIMIT_S
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError(f"norbeckd ended: {self.log()}")
            ready, _, _ = select.select([self.notify], [], [], 0.1)
            if ready and text in self.notify.recv(4096).decode().splitlines():
                return
        raise TimeoutError(f"norbeckd did not report {text}: {self.log()}")

    def log(self) -> str:
        return self.log_path.read_text(errors="replace")

    def stop(self) -> Optional[int]:
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=ANSWER_LIMIT_S)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.notify.close()
        return self.process.returncode


@pytest.fixture
def service(sim: Sim, tmp_path: Path) -> Iterator[Service]:
    program = os.environ["NORBECKD"] if "NORBECKD" in os.environ else shutil.which("norbeckd")
    if not program:
        pytest.skip("norbeckd is not built (NORBECKD names the service program; empty: none)")
    s = Service(program, tmp_path, sim.link)
    try:
        yield s
    finally:
        code = s.stop()
        assert code == 0, s.log()
