"""Every failure comes out as its exception, carrying the library's code and
the C call; values outside their range are refused before anything is sent."""

from __future__ import annotations

import datetime
from pathlib import Path
from typing import Any, Callable, List, Type

import pytest

import norbeck
from norbeck import raw

from conftest import Sim

Action = Callable[[norbeck.Mcu], Any]

# Class 2 is the MCU's query class; 0x16 the Wi-Fi status.
FAULTS: List[Any] = [
    # (id, simulator fault, action, exception, code, call)
    ("query-timeout", "fault drop count 1", lambda m: m.mcu_version, norbeck.Timeout, -4, "GetMCUVersion"),
    ("control-timeout", "fault drop count 1", lambda m: m.set_wifi(True), norbeck.Timeout, -4, "SetWiFiControl"),
    ("bad-reply", "fault length 2 count 1", lambda m: m.wifi, norbeck.BadReply, 0, "GetWiFiStatus"),
    ("bad-reply-multi", "fault length 2 count 1", lambda m: m.delay, norbeck.BadReply, 0, "GetDelayTimeOption"),
    ("refused-0", "fault result 0 count 1", lambda m: m.set_wifi(True), norbeck.Refused, 0, "SetWiFiControl"),
    ("refused-7", "fault result 7 count 1", lambda m: m.save(), norbeck.Refused, 7, "SetFlashUpdate"),
    ("refused-255", "fault result 255 count 1", lambda m: m.set_sim(2), norbeck.Refused, 255, "SetSIMCardSelect"),
    # The clock setting folds every refusal to 0.
    ("refused-rtc", "fault result 9 count 1", lambda m: m.set_rtc("01:02:03"), norbeck.Refused, 0, "SetRTCTimer"),
]


@pytest.mark.parametrize("fault,action,kind,code,call", [f[1:] for f in FAULTS], ids=[f[0] for f in FAULTS])
def test_fault_raises_with_code_and_call(
    sim: Sim, mcu: norbeck.Mcu, fault: str, action: Action, kind: Type[norbeck.NorbeckError], code: int, call: str
) -> None:
    sim.command(fault)
    with pytest.raises(kind) as raised:
        action(mcu)
    assert type(raised.value) is kind
    assert (raised.value.code, raised.value.call) == (code, call)
    assert call in str(raised.value) and f"code {code}" in str(raised.value)
    if kind is norbeck.Refused:
        assert raised.value.result_byte == code  # type: ignore[attr-defined]


def test_refused_control_leaves_the_state(sim: Sim, mcu: norbeck.Mcu) -> None:
    sim.command("fault result 0 count 1")
    with pytest.raises(norbeck.Refused):
        mcu.set_wifi(True)
    assert sim.show()["wifi"] == "0"
    mcu.set_wifi(True)
    assert sim.show()["wifi"] == "1"


def test_unknown_value_is_a_bad_reply_with_the_raw_value(sim: Sim, mcu: norbeck.Mcu) -> None:
    sim.command("set power_type 9")
    with pytest.raises(norbeck.BadReply) as raised:
        mcu.power_type
    assert isinstance(raised.value, norbeck.UnknownValue)
    assert (raised.value.value, raised.value.call) == (9, "GetPowerType")


def test_status_lists_a_failed_item_and_reads_the_rest(sim: Sim, mcu: norbeck.Mcu) -> None:
    sim.commands(["set wifi 1", "fault drop cls 2 cmd 0x16 count 1"])
    s = mcu.status()
    assert s.wifi is None
    assert [(e.item, e.code) for e in s.errors] == [("wifi", -4)]
    assert "GetWiFiStatus" in s.errors[0].message
    assert s.mcu_version is not None and s.lan_wake is not None


def test_lost_port_fails_writes_and_reconnect_recovers(sim: Sim, mcu: norbeck.Mcu, tmp_path: Path) -> None:
    sim.quit()
    with pytest.raises(norbeck.WriteFailed) as raised:
        mcu.mcu_version
    assert (raised.value.code, raised.value.call) == (-2, "GetMCUVersion")
    # A new simulator behind the same link: reconnect() opens it.
    again = Sim(tmp_path)
    try:
        again.command("set version 77")
        mcu.reconnect()
        assert mcu.mcu_version == 77
    finally:
        mcu.close()
        again.quit()


def test_closed_mcu_raises_not_connected_without_calling(sim: Sim) -> None:
    mcu = norbeck.connect(port=sim.link)
    mcu.close()
    mcu.close()  # again: nothing happens
    assert mcu.closed
    with pytest.raises(norbeck.NotConnected) as raised:
        mcu.set_wifi(True)
    assert (raised.value.code, raised.value.call) == (-1, "SetWiFiControl")
    with pytest.raises(norbeck.NotConnected):
        mcu.status()
    assert sim.show()["wifi"] == "0"


def test_connect_to_a_missing_port_names_it(tmp_path: Path) -> None:
    port = str(tmp_path / "no-such-port")
    with pytest.raises(norbeck.NotConnected) as raised:
        norbeck.connect(port=port)
    assert (raised.value.code, raised.value.call) == (-1, "Connect")
    assert port in str(raised.value)


def test_raw_calls_return_the_library_codes(sim: Sim) -> None:
    assert raw.SetWiFiControl(1) == raw.ERR_NOT_CONNECTED
    with norbeck.connect(port=sim.link):
        # The library's own range check, behind the connection check.
        assert raw.SetWiFiControl(2) == raw.ERR_RANGE
        assert raw.SetWiFiControl(-1) == raw.ERR_RANGE
        assert raw.GetMCUVersion(None) == raw.ERR_NULL_POINTER
        assert raw.SetWiFiControl(1) == raw.SUCCESS
    assert sim.show()["wifi"] == "1"


OUT_OF_RANGE: List[Any] = [
    # (id, action, call)
    ("boot-mode-name", lambda m: m.set_boot_mode("uefi"), "SetBootMode"),
    ("boot-mode-code", lambda m: m.set_boot_mode(2), "SetBootMode"),
    ("os-control", lambda m: m.set_os_control("reboot"), "SetOSControl"),
    ("rtc-hour", lambda m: m.set_rtc("24:00:00"), "SetRTCTimer"),
    ("rtc-form", lambda m: m.set_rtc("12:00"), "SetRTCTimer"),
    ("delay-off-not-in-table", lambda m: m.set_delay(power_off=30), "SetDelayTimeOption"),
    ("delay-on-not-in-table", lambda m: m.set_delay(power_on="20s"), "SetDelayTimeOption"),
    ("delay-off-text", lambda m: m.set_delay(power_off="2h"), "SetDelayTimeOption"),
    ("delay-fraction", lambda m: m.set_delay(power_off=datetime.timedelta(seconds=20.5)), "SetDelayTimeOption"),
    ("delay-switch", lambda m: m.set_delay(off_enabled=1), "SetDelayTimeOption"),
    ("battery-protection", lambda m: m.set_battery_protection(4), "SetStartupShutdownOption"),
    ("battery-protection-bool", lambda m: m.set_battery_protection(True), "SetStartupShutdownOption"),
    ("alarm-minute", lambda m: m.set_wake_alarm("10:60:00"), "SetAlarmTimer"),
    ("rtc-wake", lambda m: m.set_rtc_wake(2), "SetRTCControl"),
    ("wwan", lambda m: m.set_wwan(power="on"), "SetWWANControl"),
    ("wifi-int", lambda m: m.set_wifi(1), "SetWiFiControl"),
    ("lan-wake", lambda m: m.set_lan_wake(None), "SetLANControl"),
    ("sim-code", lambda m: m.set_sim(0), "SetSIMCardSelect"),
    ("sim-bool", lambda m: m.set_sim(True), "SetSIMCardSelect"),
    ("outputs-line", lambda m: m.set_digital_outputs({4: True}), "SetMDOControl"),
    ("outputs-count", lambda m: m.set_digital_outputs([True, False]), "SetMDOControl"),
    ("outputs-value", lambda m: m.set_digital_outputs({1: 1}), "SetMDOControl"),
]


@pytest.mark.parametrize("action,call", [o[1:] for o in OUT_OF_RANGE], ids=[o[0] for o in OUT_OF_RANGE])
def test_out_of_range_is_refused_before_sending(sim: Sim, mcu: norbeck.Mcu, action: Action, call: str) -> None:
    sim.command("clear")
    with pytest.raises(norbeck.OutOfRange) as raised:
        action(mcu)
    assert (raised.value.code, raised.value.call) == (-6, call)
    # Nothing went to the MCU (a read-modify-write may have read first).
    assert not [line for line in sim.log() if line.startswith("class 03")]


def test_errors_share_a_base_class() -> None:
    for kind in (
        norbeck.Timeout,
        norbeck.WriteFailed,
        norbeck.NotConnected,
        norbeck.Refused,
        norbeck.BadReply,
        norbeck.OutOfRange,
        norbeck.ThreadFailed,
        norbeck.NullPointer,
    ):
        assert issubclass(kind, norbeck.NorbeckError)
