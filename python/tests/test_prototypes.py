"""The declared argument and result types against Norbeck.h and the
library's export table: a function added, removed or changed in the header
fails here until norbeck.raw follows."""

from __future__ import annotations

import ctypes
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path
from typing import Any, Dict, List, Tuple

import pytest

from norbeck import raw

HEADER = Path(os.environ.get("NORBECK_HEADER", Path(__file__).resolve().parents[2] / "DLL_source/include/Norbeck.h"))

# C type in the header -> the ctypes type it must be declared as.
C_TYPES: Dict[str, Any] = {
    "void": None,
    "int32_t": ctypes.c_int32,
    "uint32_t": ctypes.c_uint32,
    "uint64_t": ctypes.c_uint64,
    "unsigned char": ctypes.c_ubyte,
    "int32_t *": ctypes.POINTER(ctypes.c_int32),
    "char *": ctypes.POINTER(ctypes.c_char),
    "NorbeckWChar *": ctypes.POINTER(raw.WChar),
    "EventCallback": raw.EventCallback,
}


def _without_comments(text: str) -> str:
    return re.sub(r"/\*.*?\*/", " ", text, flags=re.S)


def header_functions(text: str) -> Dict[str, Tuple[str, List[str]]]:
    """name -> (result type, argument types) of every NORBECK_API function."""
    found: Dict[str, Tuple[str, List[str]]] = {}
    for m in re.finditer(r"NORBECK_API\s+([^;(]*?)\b(\w+)\s*\(([^)]*)\)\s*;", _without_comments(text)):
        result, name, params = m.group(1), m.group(2), m.group(3)
        args: List[str] = []
        for p in params.split(","):
            p = " ".join(p.replace("*", " * ").split())
            if p in ("void", ""):
                continue
            # Drop the parameter's name: the last word after the type.
            words = p.split(" ")
            ctype = " ".join(words[:-1])
            args.append(ctype)
        found[name] = (" ".join(result.split()), args)
    return found


def normal(ctype: str) -> str:
    return ctype.replace("const ", "")


@pytest.fixture(scope="module")
def declared() -> Dict[str, Tuple[str, List[str]]]:
    if not HEADER.is_file():
        pytest.skip(f"{HEADER} not found (set NORBECK_HEADER)")
    functions = header_functions(HEADER.read_text())
    assert len(functions) >= 30, "the header parser found too few functions"
    return functions


def test_parser_reads_a_multi_line_prototype() -> None:
    text = """
    /* comment NORBECK_API int32_t Fake(void); */
    NORBECK_API int32_t GetDelayTimeOption(int32_t *a, int32_t *b,
                                           int32_t *c, int32_t *d);
    NORBECK_API unsigned char Get_BIOS_Version(char *buffer, int32_t size);
    NORBECK_API void Disconnect(void);
    """
    assert header_functions(text) == {
        "GetDelayTimeOption": ("int32_t", ["int32_t *"] * 4),
        "Get_BIOS_Version": ("unsigned char", ["char *", "int32_t"]),
        "Disconnect": ("void", []),
    }


def test_every_header_function_is_declared_alike(declared: Dict[str, Tuple[str, List[str]]]) -> None:
    assert sorted(declared) == sorted(raw.PROTOTYPES)
    for name, (result, args) in declared.items():
        unknown = [t for t in [result, *args] if normal(t) not in C_TYPES]
        assert not unknown, f"{name}: no ctypes mapping for {unknown}: extend the binding"
        restype, argtypes = raw.PROTOTYPES[name]
        assert restype is C_TYPES[normal(result)], name
        assert list(argtypes) == [C_TYPES[normal(a)] for a in args], name
        function = getattr(raw, name)
        assert function.restype is restype, name
        assert list(function.argtypes) == list(argtypes), name


def exported(library: str) -> List[str]:
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm (binutils) not installed")
    out = subprocess.run([nm, "-D", "--defined-only", library], check=True, capture_output=True, text=True).stdout
    return sorted(line.split()[-1].split("@")[0] for line in out.splitlines() if line.split()[1:2] == ["T"])


@pytest.mark.skipif(sys.platform == "win32", reason="reads an ELF export table")
def test_export_table_matches_the_header(declared: Dict[str, Tuple[str, List[str]]]) -> None:
    library = os.environ.get("NORBECK_LIBRARY")
    if not library:
        pytest.skip("NORBECK_LIBRARY not set: the export table of the tested library is unknown")
    assert exported(library) == sorted(declared)


EVENT_NAMES = HEADER.parents[1] / "core/event_names.h"


def c_reason_table(text: str, function: str) -> Dict[int, str]:
    """The `case N: return "name";` rows of one of event_names.h's functions."""
    body = re.search(function + r"\(int code\) \{(.*?)\n\}", text, re.S)
    assert body, f"{function} not found in {EVENT_NAMES}"
    return {int(n): name for n, name in re.findall(r'case (\d+): return "([^"]+)";', body.group(1))}


def test_event_reason_names_are_those_of_the_c_programs() -> None:
    # norbeckctl, norbeckd and the MQTT bridge print the names of one C++ table;
    # the package's copy must not drift from it.
    if not EVENT_NAMES.is_file():
        pytest.skip(f"{EVENT_NAMES} not found (a source tree is needed)")
    from norbeck import values

    text = EVENT_NAMES.read_text()
    shutdown = c_reason_table(text, "shutdown_reason")
    alarm = c_reason_table(text, "alarm_reason")
    assert shutdown and alarm
    assert dict(values.SHUTDOWN_REASONS) == shutdown
    assert dict(values.ALARM_REASONS) == alarm
