"""Through norbeckd: the same calls, errors and events, shared with another
process."""

from __future__ import annotations

import os
import subprocess
import sys

import pytest

import norbeck

from conftest import ANSWER_LIMIT_S, Service, Sim, take


def test_calls_errors_and_events_through_the_service(sim: Sim, service: Service) -> None:
    sim.commands(["set version 31", "set mdi 2"])
    with norbeck.connect(port=service.socket) as mcu:
        s = mcu.status()
        assert s.errors == ()
        assert (s.mcu_version, s.digital_inputs) == (31, (False, True, False))
        mcu.set_delay(power_off="5min", on_enabled=True)
        assert mcu.delay.power_off_s == 300 and mcu.delay.on_enabled
        sim.command("fault result 3 count 1")
        with pytest.raises(norbeck.Refused) as refused:
            mcu.set_lan_wake(True)
        assert (refused.value.result_byte, refused.value.call) == (3, "SetLANControl")
        sim.commands([f"event shutdown {c}" for c in (1, 2, 3)] * 100)
        got = take(mcu, 300)
        assert sorted(e.code for e in got) == [1] * 100 + [2] * 100 + [3] * 100


def test_another_process_uses_the_line_at_the_same_time(sim: Sim, service: Service) -> None:
    sim.command("set version 12")
    # A call has 1000 ms, its wait for its turn included: a machine that
    # stalls for that long makes one time out now and then, as it should.
    # A wrong value, another error or more than a few time-outs is a fault.
    script = (
        "import norbeck\n"
        "timeouts = 0\n"
        "with norbeck.connect() as m:\n"
        "    for i in range(200):\n"
        "        try:\n"
        "            assert m.mcu_version == 12\n"
        "            m.set_wifi(i % 2 == 0)\n"
        "        except norbeck.Timeout:\n"
        "            timeouts += 1\n"
        "print('done', timeouts)\n"
    )
    env = dict(os.environ, NORBECK_PORT=service.socket)
    child = subprocess.Popen([sys.executable, "-c", script], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    timeouts = 0
    with norbeck.connect(port=service.socket) as mcu:
        for _ in range(200):
            try:
                assert mcu.mcu_version == 12
                mcu.set_rtc_wake(True)
            except norbeck.Timeout:
                timeouts += 1
    out, err = child.communicate(timeout=4 * ANSWER_LIMIT_S)
    assert (child.returncode, out.split()[:1], err) == (0, [b"done"], b""), out
    assert int(out.split()[1]) <= 400 // 50, out
    assert timeouts <= 400 // 50


def test_a_service_that_goes_away_fails_calls(sim: Sim, service: Service) -> None:
    with norbeck.connect(port=service.socket) as mcu:
        assert mcu.mcu_version >= 0
        service.stop()
        # As on a lost port: the write fails, or the reply never comes.
        with pytest.raises((norbeck.WriteFailed, norbeck.Timeout)) as raised:
            mcu.mcu_version
        assert raised.value.call == "GetMCUVersion"
