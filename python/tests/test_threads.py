"""Use from several threads: calls side by side, and Connect/Disconnect
never cutting a call in flight."""

from __future__ import annotations

import threading
import time
from pathlib import Path
from typing import Callable, List

import pytest

import norbeck
from norbeck import raw

from conftest import ANSWER_LIMIT_S, Sim


def run_threads(workers: List[Callable[[], None]]) -> List[BaseException]:
    """Runs each worker on a thread of its own; the exceptions they raised."""
    failures: List[BaseException] = []

    def guard(work: Callable[[], None]) -> None:
        try:
            work()
        except BaseException as e:  # collected for the assertion
            failures.append(e)

    threads = [threading.Thread(target=guard, args=(w,)) for w in workers]
    for t in threads:
        t.start()
    for t in threads:
        t.join(4 * ANSWER_LIMIT_S)
        assert not t.is_alive(), "a worker thread hangs"
    return failures


def wait_for_request(sim: Sim, count: int) -> None:
    """Waits until the simulator has received more than count requests."""
    deadline = time.monotonic() + ANSWER_LIMIT_S
    while len(sim.log()) <= count:
        assert time.monotonic() < deadline, "no request reached the simulator"
        time.sleep(0.005)


def test_calls_from_several_threads(sim: Sim, mcu: norbeck.Mcu) -> None:
    sim.commands(["set version 9", "set voltage 13570"])
    # A call has 1000 ms, its wait for its turn included: a machine that
    # stalls for that long makes one time out now and then, as it should.
    # A wrong value, another error or more than a few time-outs is a fault.
    timeouts: List[norbeck.Timeout] = []

    def reader() -> None:
        for _ in range(100):
            try:
                assert mcu.mcu_version == 9
                assert mcu.supply_voltage_mv == 13570
            except norbeck.Timeout as e:
                timeouts.append(e)

    def writer(line: int) -> Callable[[], None]:
        def work() -> None:
            for i in range(100):
                try:
                    mcu.set_digital_outputs([i % 2 == 1 if n == line else False for n in range(3)])
                except norbeck.Timeout as e:
                    timeouts.append(e)

        return work

    assert run_threads([reader, reader, writer(0), writer(1)]) == []
    assert len(timeouts) <= 600 // 50, timeouts
    assert sim.show()["version"] == "9"


def test_close_while_calls_are_in_flight(sim: Sim) -> None:
    # Replies 200 ms late: close() comes while calls wait for theirs.
    sim.command("fault delay 200 count -1")
    mcu = norbeck.connect(port=sim.link)
    started = threading.Barrier(4)

    def caller() -> Callable[[], None]:
        def work() -> None:
            started.wait(ANSWER_LIMIT_S)
            try:
                while True:
                    assert mcu.mcu_version >= 0
            except norbeck.NotConnected:
                pass  # the way every caller must end

        return work

    def closer() -> None:
        started.wait(ANSWER_LIMIT_S)
        wait_for_request(sim, 0)  # a call waits for its late reply
        mcu.close()

    # Without the gate a call cut by Disconnect would end in Timeout or
    # NotConnected from the library; here it ends before, or finds the Mcu
    # closed.
    assert run_threads([caller(), caller(), caller(), closer]) == []
    assert raw.GetMCUVersion(None) == raw.ERR_NOT_CONNECTED


def test_reconnect_while_calls_are_in_flight(sim: Sim, mcu: norbeck.Mcu) -> None:
    sim.command("fault delay 100 count -1")
    stop = threading.Event()

    def caller() -> None:
        while not stop.is_set():
            mcu.set_wifi(True)
            assert mcu.wifi is True

    def reconnector() -> None:
        try:
            for _ in range(5):
                wait_for_request(sim, len(sim.log()))  # a call waits for its late reply
                mcu.reconnect()
        finally:
            stop.set()

    assert run_threads([caller, caller, reconnector]) == []


def test_connect_shares_the_line_and_the_last_close_ends_it(sim: Sim) -> None:
    first = norbeck.connect(port=sim.link)
    second = norbeck.connect(port=sim.link)
    third = norbeck.connect()
    first.close()
    assert second.mcu_version >= 0
    second.close()
    assert third.mcu_version >= 0
    third.close()
    assert raw.GetMCUVersion(None) == raw.ERR_NOT_CONNECTED


def test_a_second_port_while_the_line_is_open_is_refused(sim: Sim, tmp_path: Path) -> None:
    with norbeck.connect(port=sim.link) as mcu:
        with pytest.raises(RuntimeError, match="close the other Mcu"):
            norbeck.connect(port=str(tmp_path / "other"))
        assert mcu.mcu_version >= 0
