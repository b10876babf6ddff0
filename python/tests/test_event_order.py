"""mcu.events() keeps the MCU's order end to end: bursts of event frames in
single writes (a shutdown with its alarm, runs of ten mixed events, several
runs in one write), on the port and through norbeckd, while every core is
busy; and the events the library drops when its queue is full are counted by
norbeck.dropped_events()."""

from __future__ import annotations

import os
import subprocess
import sys
import time
from typing import Iterator, List, NamedTuple, Tuple

import pytest

import norbeck
from norbeck import _device

from conftest import ANSWER_LIMIT_S, Service, Sim, take


class Bursts(NamedTuple):
    writes: int  # simulator commands, each one write on the line
    per_write: int
    kinds: str  # taken in turn: S shutdown, A alarm


CASES = {
    "shutdown+alarm pairs": Bursts(20, 2, "SA"),
    "runs of 10 mixed events": Bursts(6, 10, "SAASASSAAS"),
    "five runs of 10 in one write": Bursts(1, 50, "ASSASAASSA"),
}


def bursts(case: Bursts) -> List[List[Tuple[str, int]]]:
    """The events of each write.  Codes count up from 10 (no shutdown code the
    service acts on), so that a reordered, lost or repeated event shows."""
    code = 10
    out = []
    for _ in range(case.writes):
        burst = []
        for i in range(case.per_write):
            burst.append(("shutdown" if case.kinds[i % len(case.kinds)] == "S" else "alarm", code))
            code += 1
        out.append(burst)
    return out


@pytest.fixture
def busy_cores() -> Iterator[None]:
    """A spinning process per core (at least two) while the test runs."""
    spinners = [
        subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(max(2, os.cpu_count() or 2))
    ]
    try:
        yield
    finally:
        for p in spinners:
            p.kill()
        for p in spinners:
            p.wait()


def check_order(sim: Sim, mcu: norbeck.Mcu, case: Bursts) -> None:
    sent = []
    lines = []
    for burst in bursts(case):
        lines.append("events " + " ".join(f"{kind} {code}" for kind, code in burst))
        sent += burst
    sim.commands(lines)
    got = take(mcu, len(sent))
    assert [(e.kind, e.code) for e in got] == sent
    assert list(mcu.events(timeout=0.05)) == []  # nothing more, no repeats
    assert sim.show()["dropped_bytes"] == "0"


@pytest.mark.parametrize("case", CASES.values(), ids=list(CASES))
def test_events_on_the_port_keep_the_mcus_order(sim: Sim, case: Bursts, busy_cores: None) -> None:
    before = norbeck.dropped_events()
    with norbeck.connect(port=sim.link) as mcu:
        check_order(sim, mcu, case)
    assert norbeck.dropped_events() == before


@pytest.mark.parametrize("case", CASES.values(), ids=list(CASES))
def test_events_through_the_service_keep_the_mcus_order(
    sim: Sim, service: Service, case: Bursts, busy_cores: None
) -> None:
    with norbeck.connect(port=service.socket) as mcu:
        check_order(sim, mcu, case)


def test_events_beyond_the_full_queue_are_dropped_and_counted(sim: Sim, mcu: norbeck.Mcu) -> None:
    # Every callback blocks (on the lock it takes to reach the subscribers)
    # while 4212 events arrive: 16 are taken by the notification threads,
    # 4096 wait in the queue, the last 100 are dropped.
    before = norbeck.dropped_events()
    assert before is not None
    with _device._session.lock:
        sim.commands(["events x2048 alarm 1 shutdown 9", "events x58 alarm 2 shutdown 10"])
        deadline = time.monotonic() + ANSWER_LIMIT_S
        while norbeck.dropped_events() != before + 100 and time.monotonic() < deadline:
            time.sleep(0.01)
        assert norbeck.dropped_events() == before + 100
    got = take(mcu, 4112)
    assert len(got) == 4112
    assert list(mcu.events(timeout=0.2)) == []
    assert norbeck.dropped_events() == before + 100
