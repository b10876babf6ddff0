"""Events through mcu.events(): named, complete under a burst, and ended by
close() or the time-out."""

from __future__ import annotations

import collections
import threading
import time
from typing import List, Optional, Tuple

import pytest

import norbeck

from conftest import ANSWER_LIMIT_S, Sim, take

EVENTS = [
    # (kind, code, reason)
    ("shutdown", 1, "power-button-off"),
    ("shutdown", 2, "input-voltage-low"),
    ("shutdown", 3, "input-voltage-high"),
    ("shutdown", 6, "direct-power-off"),
    ("shutdown", 4, None),
    ("shutdown", 255, None),
    ("alarm", 1, "voltage-low"),
    ("alarm", 2, "voltage-high"),
    ("alarm", 0, None),
]


def test_events_carry_kind_code_and_reason(sim: Sim, mcu: norbeck.Mcu) -> None:
    sim.commands([f"event {kind} {code}" for kind, code, _ in EVENTS])
    got = take(mcu, len(EVENTS))
    # In the MCU's order, whatever their kinds.
    assert [(e.kind, e.code, e.reason) for e in got] == EVENTS
    for e in got:
        assert e.time.tzinfo is not None
        assert abs(time.time() - e.time.timestamp()) < 3600


def test_a_burst_of_1000_events_loses_none(sim: Sim, mcu: norbeck.Mcu) -> None:
    sent: "collections.Counter[Tuple[str, int]]" = collections.Counter()
    lines = []
    for i in range(1000):
        kind = "shutdown" if i % 2 else "alarm"
        sent[(kind, i % 256)] += 1
        lines.append(f"event {kind} {i % 256}")
    sim.commands(lines)
    got = take(mcu, 1000)
    assert collections.Counter((e.kind, e.code) for e in got) == sent
    assert len({e.seq for e in got}) == 1000
    assert sim.show()["dropped_bytes"] == "0"


def test_events_wait_in_the_queue_until_taken(sim: Sim, mcu: norbeck.Mcu) -> None:
    sim.commands(["event alarm 2"])
    # A query after the event: the event frame came first on the line.
    assert mcu.mcu_version >= 0
    [event] = take(mcu, 1)
    assert (event.kind, event.code) == ("alarm", 2)


def test_timeout_ends_the_iteration(mcu: norbeck.Mcu) -> None:
    start = time.monotonic()
    assert list(mcu.events(timeout=0.2)) == []
    assert time.monotonic() - start >= 0.2


def test_close_ends_a_waiting_iteration(sim: Sim) -> None:
    mcu = norbeck.connect(port=sim.link)
    got: List[norbeck.Event] = []
    first = threading.Event()
    ended = threading.Event()

    def consume() -> None:
        for event in mcu.events():
            got.append(event)
            first.set()
        ended.set()

    consumer = threading.Thread(target=consume)
    consumer.start()
    sim.commands(["event shutdown 6"])
    assert first.wait(ANSWER_LIMIT_S)
    mcu.close()
    consumer.join(ANSWER_LIMIT_S)
    assert ended.is_set()
    assert [(e.kind, e.code) for e in got] == [("shutdown", 6)]
    assert list(mcu.events()) == []


def test_each_mcu_on_a_shared_line_gets_every_event(sim: Sim) -> None:
    with norbeck.connect(port=sim.link) as first, norbeck.connect() as second:
        sim.commands(["event shutdown 1", "event alarm 1"])
        for mcu in (first, second):
            assert sorted((e.kind, e.code) for e in take(mcu, 2)) == [("alarm", 1), ("shutdown", 1)]


@pytest.mark.parametrize("timeout", [None, 0.05])
def test_no_events_after_close(sim: Sim, timeout: Optional[float]) -> None:
    with norbeck.connect(port=sim.link) as mcu:
        pass
    sim.commands(["event shutdown 1"])
    assert list(mcu.events(timeout=timeout)) == []
