"""Finds and loads the device library (libNorbeck.so.1 / Norbeck.dll)."""

from __future__ import annotations

import ctypes
import os
import sys
from typing import List, Tuple

#: Environment variable naming the library file to load instead of the
#: installed one.
LIBRARY_VARIABLE = "NORBECK_LIBRARY"


def candidates() -> List[Tuple[str, bool]]:
    """The files to try, in order, each with whether it is a bare name that
    the system's search path resolves (True) or a path (False)."""
    named = os.environ.get(LIBRARY_VARIABLE, "")
    if named:
        return [(named, False)]
    if sys.platform == "win32":
        beside = os.path.join(os.path.dirname(os.path.abspath(__file__)), "Norbeck.dll")
        return [(beside, False), ("Norbeck.dll", True)]
    return [("libNorbeck.so.1", True), ("libNorbeck.so", True)]


def load() -> Tuple[ctypes.CDLL, str]:
    """Loads the first candidate that opens; ImportError naming every file
    tried and why it failed."""
    failures: List[str] = []
    for name, searched in candidates():
        try:
            if sys.platform == "win32" and searched:
                # winmode=0: the classic DLL search (the program's folder,
                # the system folders, PATH), not only the safe default dirs.
                return ctypes.CDLL(name, winmode=0), name
            return ctypes.CDLL(name), name
        except OSError as e:
            failures.append(f"  {name}: {e}")
    how = (
        f"{LIBRARY_VARIABLE} names a file that does not load"
        if os.environ.get(LIBRARY_VARIABLE)
        else "install the library (Debian: libnorbeck1), or set "
        f"{LIBRARY_VARIABLE} to the library file"
    )
    raise ImportError(
        "norbeck: cannot load the Norbeck device library; tried:\n"
        + "\n".join(failures)
        + f"\nFix: {how}."
    )
