"""Every query and control through the Pythonic API against the simulator:
the values the MCU holds come back decoded, and the controls change the
MCU's state as named."""

from __future__ import annotations

import ctypes
import dataclasses
import datetime
import json
import os
import re
import shutil
import subprocess
from typing import Any, Callable, Dict, List

import pytest

import norbeck
from norbeck import BatteryProtection, Coded, Delay, DelayCode, Wwan, WwanCode, raw

from conftest import ANSWER_LIMIT_S, Sim

QUERIES = [
    # (simulator state, property, expected value)
    (["set version 42"], "mcu_version", 42),
    (["set os_control 0"], "os_control", "none"),
    (["set os_control 1"], "os_control", "auto-reboot"),
    (["set ignition 0"], "ignition", False),
    (["set ignition 1"], "ignition", True),
    (["set voltage 24370"], "supply_voltage_mv", 24370),
    (["set power_type 0"], "power_type", "9-36V"),
    (["set power_type 3"], "power_type", "12V"),
    (["set startup_shutdown 2"], "battery_protection", BatteryProtection(2, 12500, 11000, 25000, 22000)),
    # power-off code 2, power-on code 4, delay-off switch on: 2 | 4 << 3 | 1 << 6
    (["set delay_option 98"], "delay", Delay(DelayCode(2, 4, 1, 0), 300, True, 600, False)),
    # codes 7 and 7, delay-on switch on
    (["set delay_option 191"], "delay", Delay(DelayCode(7, 7, 0, 1), 64800, False, 3600, True)),
    (["set alarm 7 5 9"], "wake_alarm", "07:05:09"),
    (["set rtc 1"], "rtc_wake", True),
    (["set wwan 2"], "wwan", Wwan(WwanCode(1, 0), True, False)),
    (["set wwan 1"], "wwan", Wwan(WwanCode(0, 1), False, True)),
    (["set wifi 1"], "wifi", True),
    (["set lan 1"], "lan_wake", True),
    (["set sim_card 0"], "sim", 1),
    (["set sim_card 1"], "sim", 2),
    (["set mdo 5"], "digital_outputs", (True, False, True)),
    (["set mdi 6"], "digital_inputs", (False, True, True)),
]


@pytest.mark.parametrize("state,prop,expected", QUERIES, ids=[f"{q[1]}-{q[0][0]}" for q in QUERIES])
def test_query(sim: Sim, mcu: norbeck.Mcu, state: List[str], prop: str, expected: Any) -> None:
    sim.commands(state)
    assert getattr(mcu, prop) == expected


Action = Callable[[norbeck.Mcu], None]

CONTROLS: List[Any] = [
    # (id, simulator state first, action, simulator fields after)
    ("boot-mode", [], lambda m: m.set_boot_mode("bios"), {"boot_mode": "1"}),
    ("os-control", [], lambda m: m.set_os_control("auto-reboot"), {"os_control": "1"}),
    ("rtc-text", [], lambda m: m.set_rtc("13:14:15"), {"clock": "13:14:15"}),
    ("rtc-time", [], lambda m: m.set_rtc(datetime.time(23, 59, 58)), {"clock": "23:59:58"}),
    (
        "delay-all",
        [],
        lambda m: m.set_delay(power_off="1h", off_enabled=True, power_on=900, on_enabled=False),
        {"delay_option": str(5 | 5 << 3 | 1 << 6)},
    ),
    # Only the power-off delay: the codes and switches read first stay.
    ("delay-one", ["set delay_option 191"], lambda m: m.set_delay(power_off=datetime.timedelta(minutes=10)),
     {"delay_option": str(191 & ~7 | 3)}),
    ("delay-switch", ["set delay_option 98"], lambda m: m.set_delay(on_enabled=True), {"delay_option": str(98 | 128)}),
    ("battery-protection", [], lambda m: m.set_battery_protection(3), {"startup_shutdown": "3"}),
    ("wake-alarm", [], lambda m: m.set_wake_alarm(datetime.time(6, 30)), {"alarm": "06:30:00"}),
    ("wake-alarm-text", [], lambda m: m.set_wake_alarm("23:05:59"), {"alarm": "23:05:59"}),
    ("rtc-wake", [], lambda m: m.set_rtc_wake(True), {"rtc": "1"}),
    ("wwan-both", [], lambda m: m.set_wwan(power=True, wake=True), {"wwan": "3"}),
    ("wwan-wake-only", ["set wwan 2"], lambda m: m.set_wwan(wake=True), {"wwan": "3"}),
    ("wwan-power-off", ["set wwan 3"], lambda m: m.set_wwan(power=False), {"wwan": "1"}),
    ("wifi", [], lambda m: m.set_wifi(True), {"wifi": "1"}),
    ("wifi-off", ["set wifi 1"], lambda m: m.set_wifi(False), {"wifi": "0"}),
    ("lan-wake", [], lambda m: m.set_lan_wake(True), {"lan": "1"}),
    ("sim-2", [], lambda m: m.set_sim(2), {"sim_card": "1"}),
    ("sim-1", ["set sim_card 1"], lambda m: m.set_sim(1), {"sim_card": "0"}),
    ("outputs-one-line", ["set mdo 4"], lambda m: m.set_digital_outputs({2: True}), {"mdo": "6"}),
    ("outputs-mapping", ["set mdo 7"], lambda m: m.set_digital_outputs({1: False, 3: False}), {"mdo": "2"}),
    ("outputs-sequence", ["set mdo 6"], lambda m: m.set_digital_outputs([True, False, False]), {"mdo": "1"}),
    ("save", [], lambda m: m.save(), {"flash_updates": "1"}),
]


@pytest.mark.parametrize("state,action,after", [c[1:] for c in CONTROLS], ids=[c[0] for c in CONTROLS])
def test_control(sim: Sim, mcu: norbeck.Mcu, state: List[str], action: Action, after: Dict[str, str]) -> None:
    if state:
        sim.commands(state)
    action(mcu)
    shown = sim.show()
    assert {k: shown[k] for k in after} == after


def test_set_rtc_without_a_time_sets_the_local_time(sim: Sim, mcu: norbeck.Mcu) -> None:
    before = datetime.datetime.now()
    mcu.set_rtc()
    after = datetime.datetime.now()
    clock = datetime.datetime.strptime(sim.show()["clock"], "%H:%M:%S").time()
    # Around midnight the two ends of the window are on different days.
    lo, hi = before.time().replace(microsecond=0), after.time()
    assert lo <= clock <= hi or (lo > hi and (clock >= lo or clock <= hi))


def test_status_decodes_every_item(sim: Sim, mcu: norbeck.Mcu) -> None:
    sim.commands(
        [
            "set version 7",
            "set os_control 1",
            "set ignition 1",
            "set voltage 12340",
            "set power_type 2",
            "set startup_shutdown 1",
            "set delay_option 98",
            "set alarm 1 2 3",
            "set rtc 1",
            "set wwan 3",
            "set wifi 1",
            "set lan 0",
            "set sim_card 1",
            "set mdo 1",
            "set mdi 4",
        ]
    )
    # A read times out when the machine stalls for a second (its item then
    # carries code -4): the status is read again then, a few times at most.
    s = mcu.status()
    for _ in range(4):
        if not s.errors or any(e.code != -4 for e in s.errors):
            break
        s = mcu.status()
    assert s.errors == ()
    assert s.mcu_version == 7
    assert s.os_control == Coded(1, "auto-reboot")
    assert s.ignition == Coded(1, True)
    assert s.supply_voltage_mv == 12340
    assert s.power_type == Coded(2, "24V")
    assert s.battery_protection == BatteryProtection(1, 12000, 11000, 24000, 22000)
    assert s.delay == Delay(DelayCode(2, 4, 1, 0), 300, True, 600, False)
    assert s.wake_alarm == "01:02:03"
    assert s.rtc_wake == Coded(1, True)
    assert s.wwan == Wwan(WwanCode(1, 1), True, True)
    assert s.wifi == Coded(1, True)
    assert s.lan_wake == Coded(0, False)
    assert s.sim == Coded(1, 2)
    assert s.digital_outputs == (True, False, False)
    assert s.digital_inputs == (False, False, True)
    assert s.library_version == norbeck.library_version()


def test_status_keeps_unknown_codes_beside_no_meaning(sim: Sim, mcu: norbeck.Mcu) -> None:
    sim.commands(["set wifi 5", "set power_type 9", "set startup_shutdown 4", "set sim_card 2"])
    s = mcu.status()
    assert s.errors == ()
    assert s.wifi == Coded(5, None)
    assert s.power_type == Coded(9, None)
    assert s.battery_protection == BatteryProtection(4, None, None, None, None)
    assert s.sim == Coded(2, None)


STATUS_STATES = {
    "known-codes": ["set os_control 1", "set power_type 3", "set delay_option 98", "set wwan 2", "set mdo 5"],
    # Codes without a meaning: null beside the raw code; every delay bit set.
    "unknown-codes": [
        "set wifi 5",
        "set power_type 9",
        "set startup_shutdown 4",
        "set sim_card 2",
        "set delay_option 255",
    ],
}


@pytest.mark.parametrize("state", list(STATUS_STATES.values()), ids=list(STATUS_STATES))
def test_status_as_dict_is_what_norbeckctl_json_prints(sim: Sim, state: List[str]) -> None:
    # The field names are promised to be those of norbeckctl --json: the
    # status as plain data is its "values" (and "errors") item for item.
    program = os.environ["NORBECKCTL"] if "NORBECKCTL" in os.environ else shutil.which("norbeckctl")
    if not program:
        pytest.skip("norbeckctl is not built (NORBECKCTL names the program; empty: none)")
    sim.commands(state)
    env = {k: v for k, v in os.environ.items() if not k.startswith("NORBECK_")}
    done = subprocess.run(
        [program, "--port", sim.link, "--json", "status"],
        env=env,
        capture_output=True,
        text=True,
        timeout=4 * ANSWER_LIMIT_S,
    )
    assert done.returncode == 0, done.stdout + done.stderr
    printed = json.loads(done.stdout)
    with norbeck.connect(port=sim.link) as mcu:
        status = dataclasses.asdict(mcu.status())
    errors = status.pop("errors")
    # Through JSON, as a program reading both would see them (tuples become lists).
    assert json.loads(json.dumps(status)) == printed["values"]
    assert json.loads(json.dumps(errors)) == printed["errors"]


def test_library_version_matches_the_project() -> None:
    version = norbeck.library_version()
    assert re.fullmatch(r"\d+\.\d+", version)
    project = os.environ.get("NORBECK_PROJECT_VERSION")
    if project:
        assert version == ".".join(project.split(".")[:2])
        assert norbeck.__version__ == project


def test_bios_version_agrees_with_the_narrow_call() -> None:
    buffer = ctypes.create_string_buffer(1000)
    if raw.Get_BIOS_Version(buffer, len(buffer)) == 1:
        assert norbeck.bios_version() == buffer.value.decode("utf-8", errors="replace")
    else:
        assert norbeck.bios_version() is None
