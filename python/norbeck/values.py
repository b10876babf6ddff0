"""The MCU's values: codes, their meanings, and the typed forms the package
returns.  Field names are those of ``norbeckctl --json``."""

from __future__ import annotations

import datetime
import re
from dataclasses import dataclass
from typing import Dict, Generic, Mapping, Optional, Tuple, TypeVar, Union

T = TypeVar("T")

OS_CONTROL: Mapping[int, str] = {0: "none", 1: "auto-reboot"}
POWER_TYPE: Mapping[int, str] = {0: "9-36V", 1: "reserved", 2: "24V", 3: "12V"}
BOOT_MODE: Mapping[int, str] = {0: "no-power", 1: "bios", 2: "os"}
#: SIM card code -> card number.
SIM_CARD: Mapping[int, int] = {0: 1, 1: 2}
#: Power-off delay code -> seconds.
POWER_OFF_DELAYS_S: Tuple[int, ...] = (20, 60, 300, 600, 1800, 3600, 21600, 64800)
#: Power-on delay code -> seconds.
POWER_ON_DELAYS_S: Tuple[int, ...] = (10, 30, 60, 300, 600, 900, 1800, 3600)

SHUTDOWN_REASONS: Mapping[int, str] = {
    1: "power-button-off",
    2: "input-voltage-low",
    3: "input-voltage-high",
    6: "direct-power-off",
}
ALARM_REASONS: Mapping[int, str] = {1: "voltage-low", 2: "voltage-high"}


@dataclass(frozen=True)
class Coded(Generic[T]):
    """A raw code and its meaning (None when the code has none)."""

    code: int
    value: Optional[T]


@dataclass(frozen=True)
class BatteryProtection:
    """Startup and shutdown thresholds of battery protection option ``code``
    (the thresholds are None for a code outside 0..3)."""

    code: int
    startup_12v_mv: Optional[int]
    shutdown_12v_mv: Optional[int]
    startup_24v_mv: Optional[int]
    shutdown_24v_mv: Optional[int]


BATTERY_PROTECTION: Mapping[int, BatteryProtection] = {
    0: BatteryProtection(0, 11500, 10500, 23000, 21000),
    1: BatteryProtection(1, 12000, 11000, 24000, 22000),
    2: BatteryProtection(2, 12500, 11000, 25000, 22000),
    3: BatteryProtection(3, 12500, 11500, 25000, 23000),
}


@dataclass(frozen=True)
class DelayCode:
    """The raw codes GetDelayTimeOption gives: the power-off and power-on
    delay codes and the delay-off and delay-on switches."""

    power_off: int
    power_on: int
    off_enabled: int
    on_enabled: int


@dataclass(frozen=True)
class Delay:
    """Power-off and power-on delays, their switches, and the raw ``code``
    they were read from (``d.code.power_off`` ...)."""

    code: DelayCode
    power_off_s: Optional[int]
    off_enabled: bool
    power_on_s: Optional[int]
    on_enabled: bool


@dataclass(frozen=True)
class WwanCode:
    """The raw codes GetWWANStatus gives: the power and wake-up switches."""

    power: int
    wake: int


@dataclass(frozen=True)
class Wwan:
    """WWAN power and wake-up switches, and the raw ``code`` they were read
    from (``w.code.power``, ``w.code.wake``)."""

    code: WwanCode
    power: bool
    wake: bool


@dataclass(frozen=True)
class ItemError:
    """An item of a status that could not be read."""

    item: str
    code: int
    message: str


@dataclass(frozen=True)
class Status:
    """Everything the MCU reports, read one call after another.  An item
    that could not be read is None and listed in ``errors``."""

    mcu_version: Optional[int]
    os_control: Optional[Coded[str]]
    ignition: Optional[Coded[bool]]
    supply_voltage_mv: Optional[int]
    power_type: Optional[Coded[str]]
    battery_protection: Optional[BatteryProtection]
    delay: Optional[Delay]
    wake_alarm: Optional[str]
    rtc_wake: Optional[Coded[bool]]
    wwan: Optional[Wwan]
    wifi: Optional[Coded[bool]]
    lan_wake: Optional[Coded[bool]]
    sim: Optional[Coded[int]]
    digital_outputs: Optional[Tuple[bool, bool, bool]]
    digital_inputs: Optional[Tuple[bool, bool, bool]]
    library_version: str
    bios_version: Optional[str]
    errors: Tuple[ItemError, ...] = ()


@dataclass(frozen=True)
class Event:
    """An event the MCU reported: ``kind`` "shutdown" or "alarm", the MCU's
    ``code``, its ``reason`` (None for a code without a name), the local
    ``time`` it reached this process, and ``seq``, counting the events of
    this process from 1."""

    seq: int
    time: datetime.datetime
    kind: str
    code: int
    reason: Optional[str]


def reason(kind: str, code: int) -> Optional[str]:
    """The name of an event code, None when it has none."""
    table = SHUTDOWN_REASONS if kind == "shutdown" else ALARM_REASONS
    return table.get(code)


def as_bool(code: int) -> Optional[bool]:
    """0 -> False, 1 -> True, anything else -> None."""
    return {0: False, 1: True}.get(code)


def battery_protection(code: int) -> BatteryProtection:
    return BATTERY_PROTECTION.get(code, BatteryProtection(code, None, None, None, None))


def delay(off_code: int, on_code: int, off_switch: int, on_switch: int) -> Delay:
    def seconds(table: Tuple[int, ...], code: int) -> Optional[int]:
        return table[code] if 0 <= code < len(table) else None

    return Delay(
        DelayCode(off_code, on_code, off_switch, on_switch),
        seconds(POWER_OFF_DELAYS_S, off_code),
        off_switch != 0,
        seconds(POWER_ON_DELAYS_S, on_code),
        on_switch != 0,
    )


def wwan(power: int, wake: int) -> Wwan:
    return Wwan(WwanCode(power, wake), power != 0, wake != 0)


def time_text(hours: int, minutes: int, seconds: int) -> str:
    return f"{hours:02d}:{minutes:02d}:{seconds:02d}"


_TIME = re.compile(r"(\d{1,2}):(\d{1,2}):(\d{1,2})")


def parse_time(value: Union[str, datetime.time]) -> Optional[Tuple[int, int, int]]:
    """(hours, minutes, seconds) of "HH:MM:SS" or a datetime.time; None when
    a field is out of range (hours 0..23, minutes and seconds 0..59) or the
    text has another form."""
    if isinstance(value, datetime.time):
        return value.hour, value.minute, value.second
    if not isinstance(value, str):
        return None
    m = _TIME.fullmatch(value.strip())
    if not m:
        return None
    h, mi, s = (int(g) for g in m.groups())
    if h > 23 or mi > 59 or s > 59:
        return None
    return h, mi, s


_DURATION = re.compile(r"(\d+)\s*(s|min|h)?")
_UNIT_S: Dict[Optional[str], int] = {None: 1, "s": 1, "min": 60, "h": 3600}


def parse_duration(value: Union[int, str, datetime.timedelta]) -> Optional[int]:
    """Seconds of a duration: an int of seconds, a timedelta, or text such
    as "20s", "5min", "1h", "300"; None for anything else."""
    if isinstance(value, bool):
        return None
    if isinstance(value, int):
        return value
    if isinstance(value, datetime.timedelta):
        s = value.total_seconds()
        return int(s) if s == int(s) else None
    if isinstance(value, str):
        m = _DURATION.fullmatch(value.strip())
        if m:
            return int(m.group(1)) * _UNIT_S[m.group(2)]
    return None


def duration_text(seconds: int) -> str:
    """20 -> "20s", 300 -> "5min", 3600 -> "1h"."""
    if seconds % 3600 == 0:
        return f"{seconds // 3600}h"
    if seconds % 60 == 0:
        return f"{seconds // 60}min"
    return f"{seconds}s"
