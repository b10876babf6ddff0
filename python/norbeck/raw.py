"""The library's C functions as they are, for ports of C programs.

Every function of Norbeck.h is here under its C name with its argument and
result types declared (an extension the loaded library lacks, listed in
EXTENSIONS, is None), e.g.::

    v = ctypes.c_int32()
    if norbeck.raw.GetMCUVersion(ctypes.byref(v)) == norbeck.raw.SUCCESS: ...

Return codes are plain integers here; the rest of the package turns them into
exceptions.  A callback given to RegisterCallBackFunction must be an
EventCallback object that the caller keeps alive for as long as it stays
registered (and the process must call Disconnect() and register
NULL_CALLBACK before it exits); norbeck.connect() does all of that by itself.
"""

from __future__ import annotations

import ctypes
import sys
from typing import Any, Dict, Optional, Sequence, Tuple

from . import _loader

# Return codes.
SUCCESS = 1
REPLY_REJECTED = 0
ERR_NOT_CONNECTED = -1
ERR_WRITE = -2
ERR_TIMEOUT = -4
ERR_THREAD = -5
ERR_RANGE = -6
ERR_NULL_POINTER = -13

#: void (*EventCallback)(uint32_t code)
EventCallback = ctypes.CFUNCTYPE(None, ctypes.c_uint32)
#: The NULL callback, which removes a registration (ctypes does not take
#: None for a function-pointer argument).
NULL_CALLBACK = ctypes.cast(0, EventCallback)

#: The UTF-16 code unit of Get_BIOS_Version_W: wchar_t on Windows, char16_t
#: elsewhere.
WChar: Any = ctypes.c_wchar if sys.platform == "win32" else ctypes.c_uint16

_i32 = ctypes.c_int32
_p32 = ctypes.POINTER(ctypes.c_int32)

#: name -> (result type, argument types), as declared in Norbeck.h.
PROTOTYPES: Dict[str, Tuple[Optional[Any], Sequence[Any]]] = {
    "Connect": (_i32, ()),
    "Disconnect": (None, ()),
    "RegisterCallBackFunction": (None, (EventCallback, EventCallback)),
    "GetMCUVersion": (_i32, (_p32,)),
    "GetOSControl": (_i32, (_p32,)),
    "GetIgnitionStatus": (_i32, (_p32,)),
    "GetSupplyVoltage": (_i32, (_p32,)),
    "GetPowerType": (_i32, (_p32,)),
    "GetDelayTimeOption": (_i32, (_p32, _p32, _p32, _p32)),
    "GetStartupShutdownOption": (_i32, (_p32,)),
    "GetAlarmTimer": (_i32, (_p32, _p32, _p32)),
    "GetWWANStatus": (_i32, (_p32, _p32)),
    "GetWiFiStatus": (_i32, (_p32,)),
    "GetLANStatus": (_i32, (_p32,)),
    "GetRTCStatus": (_i32, (_p32,)),
    "GetMDOStatus": (_i32, (_p32, _p32, _p32)),
    "GetMDIStatus": (_i32, (_p32, _p32, _p32)),
    "GetSIMCardStatus": (_i32, (_p32,)),
    "SetBootMode": (_i32, (_i32,)),
    "SetOSControl": (_i32, (_i32,)),
    "SetRTCTimer": (_i32, (_i32, _i32, _i32)),
    "SetDelayTimeOption": (_i32, (_i32, _i32, _i32, _i32)),
    "SetStartupShutdownOption": (_i32, (_i32,)),
    "SetAlarmTimer": (_i32, (_i32, _i32, _i32)),
    "SetWWANControl": (_i32, (_i32, _i32)),
    "SetWiFiControl": (_i32, (_i32,)),
    "SetLANControl": (_i32, (_i32,)),
    "SetRTCControl": (_i32, (_i32,)),
    "SetFlashUpdate": (_i32, ()),
    "SetMDOControl": (_i32, (_i32, _i32, _i32)),
    "SetSIMCardSelect": (_i32, (_i32,)),
    "Get_DLL_Version": (None, (_p32, _p32)),
    "Get_BIOS_Version": (ctypes.c_ubyte, (ctypes.POINTER(ctypes.c_char), _i32)),
    "Get_BIOS_Version_W": (ctypes.c_ubyte, (ctypes.POINTER(WChar), ctypes.c_uint32)),
    "GetDroppedEventCount": (ctypes.c_uint64, ()),
}

#: Functions added to the interface after its first 34: a library without
#: one still loads, and its name here is None.
EXTENSIONS = frozenset({"GetDroppedEventCount"})

#: The loaded library and the name it was loaded by.
library, library_name = _loader.load()


def _bind(name: str) -> Any:
    try:
        function = getattr(library, name)
    except AttributeError:
        if name in EXTENSIONS:
            return None
        raise ImportError(
            f"norbeck: {library_name} has no function {name}: it is not the "
            "Norbeck device library, or an older one"
        ) from None
    restype, argtypes = PROTOTYPES[name]
    function.restype = restype
    function.argtypes = list(argtypes)
    return function


Connect = _bind("Connect")
Disconnect = _bind("Disconnect")
RegisterCallBackFunction = _bind("RegisterCallBackFunction")
GetMCUVersion = _bind("GetMCUVersion")
GetOSControl = _bind("GetOSControl")
GetIgnitionStatus = _bind("GetIgnitionStatus")
GetSupplyVoltage = _bind("GetSupplyVoltage")
GetPowerType = _bind("GetPowerType")
GetDelayTimeOption = _bind("GetDelayTimeOption")
GetStartupShutdownOption = _bind("GetStartupShutdownOption")
GetAlarmTimer = _bind("GetAlarmTimer")
GetWWANStatus = _bind("GetWWANStatus")
GetWiFiStatus = _bind("GetWiFiStatus")
GetLANStatus = _bind("GetLANStatus")
GetRTCStatus = _bind("GetRTCStatus")
GetMDOStatus = _bind("GetMDOStatus")
GetMDIStatus = _bind("GetMDIStatus")
GetSIMCardStatus = _bind("GetSIMCardStatus")
SetBootMode = _bind("SetBootMode")
SetOSControl = _bind("SetOSControl")
SetRTCTimer = _bind("SetRTCTimer")
SetDelayTimeOption = _bind("SetDelayTimeOption")
SetStartupShutdownOption = _bind("SetStartupShutdownOption")
SetAlarmTimer = _bind("SetAlarmTimer")
SetWWANControl = _bind("SetWWANControl")
SetWiFiControl = _bind("SetWiFiControl")
SetLANControl = _bind("SetLANControl")
SetRTCControl = _bind("SetRTCControl")
SetFlashUpdate = _bind("SetFlashUpdate")
SetMDOControl = _bind("SetMDOControl")
SetSIMCardSelect = _bind("SetSIMCardSelect")
Get_DLL_Version = _bind("Get_DLL_Version")
Get_BIOS_Version = _bind("Get_BIOS_Version")
Get_BIOS_Version_W = _bind("Get_BIOS_Version_W")
#: None when the library predates it.
GetDroppedEventCount = _bind("GetDroppedEventCount")
