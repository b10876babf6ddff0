"""The connection to the MCU: one per process, shared by the Mcu objects
that use it, with Connect/Disconnect kept apart from calls in flight."""

from __future__ import annotations

import atexit
import ctypes
import datetime
import itertools
import os
import queue
import sys
import threading
from contextlib import contextmanager
from types import TracebackType
from typing import (
    Callable,
    Iterator,
    List,
    Mapping,
    Optional,
    Sequence,
    Set,
    Tuple,
    Type,
    TypeVar,
    Union,
)

from . import errors, raw, values
from .errors import NorbeckError, OutOfRange
from .values import Coded, Event, ItemError, Status

T = TypeVar("T")

#: The variable the library reads at every Connect() for the port to open.
PORT_VARIABLE = "NORBECK_PORT"


class _Gate:
    """Device calls run side by side (the library queues them itself);
    Connect and Disconnect wait until no call is in flight and keep new
    calls out while they run.  A waiting Connect/Disconnect goes first."""

    def __init__(self) -> None:
        self._cond = threading.Condition(threading.Lock())
        self._calls = 0
        self._exclusive = False
        self._waiting = 0

    @contextmanager
    def call(self) -> Iterator[None]:
        with self._cond:
            while self._exclusive or self._waiting:
                self._cond.wait()
            self._calls += 1
        try:
            yield
        finally:
            with self._cond:
                self._calls -= 1
                if self._calls == 0:
                    self._cond.notify_all()

    @contextmanager
    def exclusive(self) -> Iterator[None]:
        with self._cond:
            self._waiting += 1
            try:
                while self._exclusive or self._calls:
                    self._cond.wait()
            finally:
                self._waiting -= 1
            self._exclusive = True
        try:
            yield
        finally:
            with self._cond:
                self._exclusive = False
                self._cond.notify_all()


class _Session:
    """The process's one connection and the event delivery."""

    def __init__(self) -> None:
        self.gate = _Gate()
        self.lock = threading.Lock()  # users, port, subscribers, registered
        self.users: Set["Mcu"] = set()
        self.port: Optional[str] = None
        self.subscribers: List["queue.SimpleQueue[Optional[Event]]"] = []
        self.registered = False
        self.seq = itertools.count(1)
        self.running = 0  # callbacks inside Python
        self.idle = threading.Condition(threading.Lock())
        # The C callback objects live as long as the module, and beyond:
        # one more reference each, never released, keeps their code in
        # place while the interpreter shuts down, for a notification thread
        # that took the registration just before _at_exit removed it.
        self.shutdown_callback = raw.EventCallback(self._on_shutdown)
        self.alarm_callback = raw.EventCallback(self._on_alarm)
        incref = getattr(getattr(ctypes, "pythonapi", None), "Py_IncRef", None)
        if incref is not None:
            incref(ctypes.py_object(self.shutdown_callback))
            incref(ctypes.py_object(self.alarm_callback))

    # Runs on the library's notification threads: queue the event, never
    # raise into C.
    def _on_shutdown(self, code: int) -> None:
        self._deliver("shutdown", code)

    def _on_alarm(self, code: int) -> None:
        self._deliver("alarm", code)

    def _deliver(self, kind: str, code: int) -> None:
        try:
            with self.idle:
                self.running += 1
            try:
                event = Event(
                    next(self.seq),
                    datetime.datetime.now().astimezone(),
                    kind,
                    int(code),
                    values.reason(kind, int(code)),
                )
                with self.lock:
                    targets = list(self.subscribers)
                for q in targets:
                    q.put(event)
            finally:
                with self.idle:
                    self.running -= 1
                    self.idle.notify_all()
        except BaseException:
            pass  # nothing may reach the C caller

    def register(self) -> None:
        if not self.registered:
            raw.RegisterCallBackFunction(self.shutdown_callback, self.alarm_callback)
            self.registered = True

    def wait_callbacks(self, timeout: float) -> bool:
        with self.idle:
            return self.idle.wait_for(lambda: self.running == 0, timeout)


_session = _Session()


def _at_exit() -> None:
    # No callback may run once the interpreter is gone: remove the
    # registrations, close the line (no new events), and let callbacks that
    # are queueing an event finish.
    with _session.gate.exclusive():
        raw.RegisterCallBackFunction(raw.NULL_CALLBACK, raw.NULL_CALLBACK)
        _session.registered = False
        raw.Disconnect()
        with _session.lock:
            _session.users.clear()
    _session.wait_callbacks(5.0)


atexit.register(_at_exit)


def _connect_library(port: Optional[str]) -> None:
    """Connect() with NORBECK_PORT set to port (when given) for the call."""
    old = os.environ.get(PORT_VARIABLE)
    if port is not None:
        os.environ[PORT_VARIABLE] = port
    try:
        rc = int(raw.Connect())
    finally:
        if port is not None:
            if old is None:
                del os.environ[PORT_VARIABLE]
            else:
                os.environ[PORT_VARIABLE] = old
    if rc != raw.SUCCESS:
        default = "COM5" if sys.platform == "win32" else "norbeckd's socket, else /dev/ttyS4"
        where = port or os.environ.get(PORT_VARIABLE) or f"the default port ({default})"
        err = errors.for_query(rc, "Connect")
        err.message = f"cannot connect to {where}: {err.message}"
        raise err


def connect(port: Optional[str] = None) -> "Mcu":
    """Opens the line to the MCU and returns an Mcu (a context manager).

    ``port`` is a serial device or norbeckd's socket; None lets the library
    choose (NORBECK_PORT, else the service's socket, else /dev/ttyS4).  The
    process has one line: while an Mcu is open, another connect() with no
    port or the same port shares it, and the line closes with the last one.
    """
    return Mcu(port)


def _check_choice(call: str, what: str, value: object, table: Mapping[int, T]) -> int:
    for code, name in table.items():
        if value == name and type(value) is type(name):
            return code
    allowed = ", ".join(repr(v) for v in table.values())
    raise OutOfRange(raw.ERR_RANGE, call, f"{what} must be one of {allowed}, not {value!r}")


def _check_bool(call: str, what: str, value: object) -> int:
    if isinstance(value, bool):
        return int(value)
    raise OutOfRange(raw.ERR_RANGE, call, f"{what} must be True or False, not {value!r}")


def _check_time(call: str, what: str, value: Union[str, datetime.time]) -> Tuple[int, int, int]:
    t = values.parse_time(value)
    if t is None:
        raise OutOfRange(
            raw.ERR_RANGE, call, f"{what} must be \"HH:MM:SS\" (00:00:00..23:59:59) or a datetime.time, not {value!r}"
        )
    return t


def _check_delay(call: str, what: str, value: Union[int, str, datetime.timedelta], table: Tuple[int, ...]) -> int:
    seconds = values.parse_duration(value)
    if seconds is not None and seconds in table:
        return table.index(seconds)
    allowed = ", ".join(values.duration_text(s) for s in table)
    raise OutOfRange(raw.ERR_RANGE, call, f"{what} must be one of {allowed} (seconds or text), not {value!r}")


class Mcu:
    """The MCU, through the process's line.  Use as a context manager, or
    call close().  Methods may be called from any thread."""

    def __init__(self, port: Optional[str] = None) -> None:
        self._closed = True
        self._events: "queue.SimpleQueue[Optional[Event]]" = queue.SimpleQueue()
        with _session.gate.exclusive():
            with _session.lock:
                sharing = bool(_session.users)
                if sharing and port is not None and port != _session.port:
                    raise RuntimeError(
                        f"norbeck: the line is open to {_session.port or 'the default port'}; "
                        f"close the other Mcu before connecting to {port}"
                    )
                # Subscribed before Connect: no event of this line is missed.
                _session.subscribers.append(self._events)
            try:
                if not sharing:
                    _session.register()
                    _connect_library(port)
            except BaseException:
                with _session.lock:
                    _session.subscribers.remove(self._events)
                raise
            with _session.lock:
                if not sharing:
                    _session.port = port
                _session.users.add(self)
        self._closed = False

    # ---- connection -------------------------------------------------

    def close(self) -> None:
        """Leaves the line (closing it when this is its last Mcu); events()
        iterators end after the events already queued.  Idempotent."""
        with _session.gate.exclusive():
            if self._closed:
                return
            self._closed = True
            with _session.lock:
                _session.users.discard(self)
                if self._events in _session.subscribers:
                    _session.subscribers.remove(self._events)
                last = not _session.users
            if last:
                raw.Disconnect()
            self._events.put(None)

    def reconnect(self) -> None:
        """Disconnect() and Connect() again on the same port, for every Mcu
        that shares the line (after the port or the service went away)."""
        with _session.gate.exclusive():
            self._ensure_open("Connect")
            raw.Disconnect()
            _connect_library(_session.port)

    @property
    def closed(self) -> bool:
        return self._closed

    def __enter__(self) -> "Mcu":
        return self

    def __exit__(
        self,
        exc_type: Optional[Type[BaseException]],
        exc: Optional[BaseException],
        tb: Optional[TracebackType],
    ) -> None:
        self.close()

    def _ensure_open(self, call: str) -> None:
        if self._closed:
            raise errors.NotConnected(
                raw.ERR_NOT_CONNECTED, call, "this Mcu is closed: connect again with norbeck.connect()"
            )

    # ---- calls ------------------------------------------------------

    def _query(self, name: str, count: int) -> Tuple[int, ...]:
        outs = [ctypes.c_int32(0) for _ in range(count)]
        with _session.gate.call():
            self._ensure_open(name)
            rc = int(getattr(raw, name)(*[ctypes.byref(o) for o in outs]))
        if rc != raw.SUCCESS:
            raise errors.for_query(rc, name)
        return tuple(o.value for o in outs)

    def _control(self, name: str, *args: int) -> None:
        with _session.gate.call():
            self._ensure_open(name)
            rc = int(getattr(raw, name)(*args))
        if rc != raw.SUCCESS:
            raise errors.for_control(rc, name)

    def _one(self, name: str) -> int:
        return self._query(name, 1)[0]

    @staticmethod
    def _named(name: str, code: int, table: Mapping[int, T], what: str) -> T:
        value = table.get(code)
        if value is None:
            raise errors.UnknownValue(name, code, what)
        return value

    # ---- queries ------------------------------------------------------

    @property
    def mcu_version(self) -> int:
        """Firmware version, 0..255."""
        return self._one("GetMCUVersion")

    @property
    def os_control(self) -> str:
        """"none" or "auto-reboot"."""
        return self._named("GetOSControl", self._one("GetOSControl"), values.OS_CONTROL, "OS control")

    @property
    def ignition(self) -> bool:
        return self._named("GetIgnitionStatus", self._one("GetIgnitionStatus"), _BOOL, "ignition status")

    @property
    def supply_voltage_mv(self) -> int:
        """Supply voltage in millivolts (10 mV steps)."""
        return self._one("GetSupplyVoltage")

    @property
    def power_type(self) -> str:
        """"9-36V", "reserved", "24V" or "12V"."""
        return self._named("GetPowerType", self._one("GetPowerType"), values.POWER_TYPE, "power type")

    @property
    def battery_protection(self) -> values.BatteryProtection:
        code = self._one("GetStartupShutdownOption")
        return self._named("GetStartupShutdownOption", code, values.BATTERY_PROTECTION, "battery protection option")

    @property
    def delay(self) -> values.Delay:
        off, on, off_sw, on_sw = self._query("GetDelayTimeOption", 4)
        return values.delay(off, on, off_sw, on_sw)

    @property
    def wake_alarm(self) -> str:
        """The wake-up alarm's time, "HH:MM:SS"."""
        return values.time_text(*self._query("GetAlarmTimer", 3))

    @property
    def rtc_wake(self) -> bool:
        """Whether the wake-up alarm is switched on."""
        return self._named("GetRTCStatus", self._one("GetRTCStatus"), _BOOL, "RTC wake-up status")

    @property
    def wwan(self) -> values.Wwan:
        power, wake = self._query("GetWWANStatus", 2)
        return values.wwan(power, wake)

    @property
    def wifi(self) -> bool:
        return self._named("GetWiFiStatus", self._one("GetWiFiStatus"), _BOOL, "Wi-Fi status")

    @property
    def lan_wake(self) -> bool:
        return self._named("GetLANStatus", self._one("GetLANStatus"), _BOOL, "LAN wake-up status")

    @property
    def sim(self) -> int:
        """The selected SIM card, 1 or 2."""
        return self._named("GetSIMCardStatus", self._one("GetSIMCardStatus"), values.SIM_CARD, "SIM card")

    @property
    def digital_outputs(self) -> Tuple[bool, bool, bool]:
        """Lines 1..3, line 1 first."""
        a, b, c = self._query("GetMDOStatus", 3)
        return a != 0, b != 0, c != 0

    @property
    def digital_inputs(self) -> Tuple[bool, bool, bool]:
        """Lines 1..3, line 1 first."""
        a, b, c = self._query("GetMDIStatus", 3)
        return a != 0, b != 0, c != 0

    def status(self) -> Status:
        """Every value, one call after another.  An item that fails is None
        and listed in ``errors``; NotConnected when this Mcu is closed."""
        self._ensure_open("status")
        failed: List[ItemError] = []

        def read(item: str, get: Callable[[], T]) -> Optional[T]:
            try:
                return get()
            except NorbeckError as e:
                failed.append(ItemError(item, e.code, str(e)))
                return None

        def coded(name: str, table: Mapping[int, T]) -> Callable[[], Coded[T]]:
            return lambda: (lambda c: Coded(c, table.get(c)))(self._one(name))

        def bits(name: str) -> Callable[[], Tuple[bool, bool, bool]]:
            return lambda: (lambda v: (v[0] != 0, v[1] != 0, v[2] != 0))(self._query(name, 3))

        return Status(
            mcu_version=read("mcu_version", lambda: self.mcu_version),
            os_control=read("os_control", coded("GetOSControl", values.OS_CONTROL)),
            ignition=read("ignition", coded("GetIgnitionStatus", _BOOL)),
            supply_voltage_mv=read("supply_voltage_mv", lambda: self.supply_voltage_mv),
            power_type=read("power_type", coded("GetPowerType", values.POWER_TYPE)),
            battery_protection=read(
                "battery_protection", lambda: values.battery_protection(self._one("GetStartupShutdownOption"))
            ),
            delay=read("delay", lambda: self.delay),
            wake_alarm=read("wake_alarm", lambda: self.wake_alarm),
            rtc_wake=read("rtc_wake", coded("GetRTCStatus", _BOOL)),
            wwan=read("wwan", lambda: self.wwan),
            wifi=read("wifi", coded("GetWiFiStatus", _BOOL)),
            lan_wake=read("lan_wake", coded("GetLANStatus", _BOOL)),
            sim=read("sim", coded("GetSIMCardStatus", values.SIM_CARD)),
            digital_outputs=read("digital_outputs", bits("GetMDOStatus")),
            digital_inputs=read("digital_inputs", bits("GetMDIStatus")),
            library_version=library_version(),
            bios_version=bios_version(),
            errors=tuple(failed),
        )

    # ---- controls -----------------------------------------------------

    def set_boot_mode(self, mode: str) -> None:
        """"no-power", "bios" or "os"."""
        self._control("SetBootMode", _check_choice("SetBootMode", "boot mode", mode, values.BOOT_MODE))

    def set_os_control(self, value: str) -> None:
        """"none" or "auto-reboot"."""
        self._control("SetOSControl", _check_choice("SetOSControl", "OS control", value, values.OS_CONTROL))

    def set_rtc(self, time: Union[str, datetime.time, None] = None) -> None:
        """Sets the MCU's clock to "HH:MM:SS" (or a datetime.time); None:
        this computer's local time now."""
        if time is None:
            time = datetime.datetime.now().time()
        self._control("SetRTCTimer", *_check_time("SetRTCTimer", "the time", time))

    def set_delay(
        self,
        *,
        power_off: Union[int, str, datetime.timedelta, None] = None,
        off_enabled: Optional[bool] = None,
        power_on: Union[int, str, datetime.timedelta, None] = None,
        on_enabled: Optional[bool] = None,
    ) -> None:
        """Sets the delays (seconds, a timedelta, or text like "5min") and
        their switches; what is not given keeps its value (read first).
        Power-off delays: 20s 1min 5min 10min 30min 1h 6h 18h; power-on
        delays: 10s 30s 1min 5min 10min 15min 30min 1h."""
        call = "SetDelayTimeOption"
        new = [
            None if power_off is None else _check_delay(call, "power_off", power_off, values.POWER_OFF_DELAYS_S),
            None if off_enabled is None else _check_bool(call, "off_enabled", off_enabled),
            None if power_on is None else _check_delay(call, "power_on", power_on, values.POWER_ON_DELAYS_S),
            None if on_enabled is None else _check_bool(call, "on_enabled", on_enabled),
        ]
        if any(v is None for v in new):
            off, on, off_sw, on_sw = self._query("GetDelayTimeOption", 4)
            current = [off, off_sw, on, on_sw]
            new = [c if v is None else v for v, c in zip(new, current)]
        self._control(call, *[int(v or 0) for v in new])

    def set_battery_protection(self, option: int) -> None:
        """Option 0..3 (values.BATTERY_PROTECTION gives the thresholds)."""
        if isinstance(option, bool) or option not in values.BATTERY_PROTECTION:
            raise OutOfRange(raw.ERR_RANGE, "SetStartupShutdownOption", f"option must be 0..3, not {option!r}")
        self._control("SetStartupShutdownOption", option)

    def set_wake_alarm(self, time: Union[str, datetime.time]) -> None:
        """The wake-up alarm's time, "HH:MM:SS" or a datetime.time."""
        self._control("SetAlarmTimer", *_check_time("SetAlarmTimer", "the alarm time", time))

    def set_rtc_wake(self, on: bool) -> None:
        """Switches the wake-up alarm on or off."""
        self._control("SetRTCControl", _check_bool("SetRTCControl", "rtc_wake", on))

    def set_wwan(self, *, power: Optional[bool] = None, wake: Optional[bool] = None) -> None:
        """WWAN power and wake-up switches; what is not given keeps its value."""
        call = "SetWWANControl"
        p = None if power is None else _check_bool(call, "power", power)
        w = None if wake is None else _check_bool(call, "wake", wake)
        if p is None or w is None:
            cp, cw = self._query("GetWWANStatus", 2)
            p = cp if p is None else p
            w = cw if w is None else w
        self._control(call, p, w)

    def set_wifi(self, on: bool) -> None:
        self._control("SetWiFiControl", _check_bool("SetWiFiControl", "wifi", on))

    def set_lan_wake(self, on: bool) -> None:
        self._control("SetLANControl", _check_bool("SetLANControl", "lan_wake", on))

    def set_sim(self, card: int) -> None:
        """Selects SIM card 1 or 2."""
        self._control("SetSIMCardSelect", _check_choice("SetSIMCardSelect", "card", card, values.SIM_CARD))

    def set_digital_outputs(self, lines: Union[Mapping[int, bool], Sequence[bool]]) -> None:
        """Sets digital outputs: a mapping {line: bool} with lines 1..3 (the
        others keep their state, read first), or three bools, line 1 first."""
        call = "SetMDOControl"
        if isinstance(lines, Mapping):
            for line in lines:
                if isinstance(line, bool) or line not in (1, 2, 3):
                    raise OutOfRange(raw.ERR_RANGE, call, f"digital output lines are 1, 2 and 3, not {line!r}")
            wanted = {line: _check_bool(call, f"line {line}", v) for line, v in lines.items()}
            current = self._query("GetMDOStatus", 3) if len(wanted) < 3 else (0, 0, 0)
            state = [wanted.get(i + 1, current[i]) for i in range(3)]
        else:
            if isinstance(lines, (str, bytes)) or len(lines) != 3:
                raise OutOfRange(raw.ERR_RANGE, call, f"give three bools (line 1 first) or a mapping, not {lines!r}")
            state = [_check_bool(call, f"line {i + 1}", v) for i, v in enumerate(lines)]
        self._control(call, *state)

    def save(self) -> None:
        """Stores the MCU's settings in its flash."""
        self._control("SetFlashUpdate")

    # ---- events -----------------------------------------------------

    def events(self, timeout: Optional[float] = None) -> Iterator[Event]:
        """The MCU's events in the order they reached this process, from the
        moment this Mcu connected.  Waits for each next event at most
        ``timeout`` seconds (None: until close()); the iteration ends then.
        Events wait in a queue until taken, so none is lost while nobody
        iterates."""
        while True:
            if self._closed and self._events.empty():
                return
            try:
                event = self._events.get(timeout=timeout)
            except queue.Empty:
                return
            if event is None:
                self._events.put(None)  # every other iterator ends too
                return
            yield event


_BOOL: Mapping[int, bool] = {0: False, 1: True}

_bios_lock = threading.Lock()


def library_version() -> str:
    """The library's version, "major.minor"."""
    major, minor = ctypes.c_int32(-1), ctypes.c_int32(-1)
    raw.Get_DLL_Version(ctypes.byref(major), ctypes.byref(minor))
    return f"{major.value}.{minor.value}"


def dropped_events() -> Optional[int]:
    """How many events the library has dropped since it was loaded because
    its notification queue was full (they never reached events()); None
    when the loaded library is too old to count them.  Only rises."""
    if raw.GetDroppedEventCount is None:
        return None
    return int(raw.GetDroppedEventCount())


def bios_version() -> Optional[str]:
    """The computer's BIOS version from its SMBIOS table; None when it
    cannot be read."""
    capacity = 1000
    buffer = (raw.WChar * capacity)()
    with _bios_lock:  # the library keeps one table buffer per process
        ok = int(raw.Get_BIOS_Version_W(buffer, capacity))
    if ok != 1:
        return None
    if isinstance(buffer[0], str):
        return str(ctypes.wstring_at(buffer))
    units = bytearray()
    for unit in buffer:
        if unit == 0:
            break
        units += int(unit).to_bytes(2, "little")
    return units.decode("utf-16-le", errors="replace")
