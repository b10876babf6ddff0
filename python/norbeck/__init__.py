"""Python binding of the Norbeck device library (libNorbeck.so.1 /
Norbeck.dll): the vehicle computer's power-management MCU.

    import norbeck

    with norbeck.connect() as mcu:
        print(mcu.status())
        mcu.set_wifi(True)
        for event in mcu.events(timeout=60):
            print(event.kind, event.reason)

The library is found through NORBECK_LIBRARY, else libNorbeck.so.1, else
libNorbeck.so (Windows: Norbeck.dll beside this package, else on the DLL
search path).  norbeck.raw holds the C functions themselves.
"""

from . import raw, values
from ._device import Mcu, bios_version, connect, dropped_events, library_version
from .errors import (
    BadReply,
    NorbeckError,
    NotConnected,
    NullPointer,
    OutOfRange,
    Refused,
    ThreadFailed,
    Timeout,
    UnknownValue,
    WriteFailed,
)
from .values import BatteryProtection, Coded, Delay, DelayCode, Event, ItemError, Status, Wwan, WwanCode

__version__ = "1.0.0"

__all__ = [
    "BadReply",
    "BatteryProtection",
    "Coded",
    "Delay",
    "DelayCode",
    "Event",
    "ItemError",
    "Mcu",
    "NorbeckError",
    "NotConnected",
    "NullPointer",
    "OutOfRange",
    "Refused",
    "Status",
    "ThreadFailed",
    "Timeout",
    "UnknownValue",
    "WriteFailed",
    "Wwan",
    "WwanCode",
    "bios_version",
    "connect",
    "dropped_events",
    "library_version",
    "raw",
    "values",
]
