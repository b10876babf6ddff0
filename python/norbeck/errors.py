"""Exceptions carrying the library's return code and the C call that gave it."""

from __future__ import annotations

from typing import Dict, Optional, Type


class NorbeckError(Exception):
    """A library call did not succeed.

    ``code`` is the library's return code (for a refused control the MCU's
    result byte), ``call`` the name of the C function.
    """

    #: What the code means, used when no message is given.
    meaning = "the call failed"

    def __init__(self, code: int, call: str, message: Optional[str] = None) -> None:
        self.code = code
        self.call = call
        self.message = message if message is not None else self.meaning
        super().__init__(code, call, self.message)

    def __str__(self) -> str:
        return f"{self.call}: {self.message} (code {self.code})"


class NotConnected(NorbeckError):
    """-1: no open port (Connect: the port could not be opened)."""

    meaning = (
        "no open port: connect first with norbeck.connect(); if connecting "
        "failed, check the port name (NORBECK_PORT), its permissions, and that "
        "no other process holds it"
    )


class WriteFailed(NorbeckError):
    """-2: writing the request to the port failed (the port or the service
    went away: reconnect)."""

    meaning = "writing the request failed: the port or the service is gone; reconnect"


class Timeout(NorbeckError):
    """-4: no valid reply within 1000 ms."""

    meaning = (
        "no reply within 1000 ms; a reply that comes later may be taken by the "
        "next call of the same command, so wait a second before trusting it"
    )


class ThreadFailed(NorbeckError):
    """-5 (Connect only): the library could not start its receiver thread."""

    meaning = "the receiver thread could not be started (out of threads or memory)"


class OutOfRange(NorbeckError):
    """-6: an argument is out of its range; nothing was sent.  Also raised
    before calling the library when a value is not one of the allowed ones."""

    meaning = "an argument is out of its range; nothing was sent"


class NullPointer(NorbeckError):
    """-13: an out-parameter was NULL (only through norbeck.raw)."""

    meaning = "an out-parameter was NULL; nothing was sent"


class BadReply(NorbeckError):
    """0 from a query: the MCU's reply had the wrong data length."""

    meaning = "the MCU's reply had the wrong data length"


class UnknownValue(BadReply):
    """A query succeeded (code 1) but gave a value without a meaning here;
    ``value`` is the raw value."""

    def __init__(self, call: str, value: int, what: str) -> None:
        self.value = value
        super().__init__(1, call, f"the MCU reported {what} {value}, which has no meaning here")


class Refused(NorbeckError):
    """A control command was not accepted: the MCU's result byte was 0 or
    2..255 (``result_byte``, also ``code``)."""

    def __init__(self, result_byte: int, call: str, message: Optional[str] = None) -> None:
        self.result_byte = result_byte
        super().__init__(
            result_byte,
            call,
            message
            if message is not None
            else f"the MCU did not accept the command (result byte {result_byte})",
        )


_BY_CODE: Dict[int, Type[NorbeckError]] = {
    -1: NotConnected,
    -2: WriteFailed,
    -4: Timeout,
    -5: ThreadFailed,
    -6: OutOfRange,
    -13: NullPointer,
}


def for_query(code: int, call: str) -> NorbeckError:
    """The exception for a query's (or Connect's) result other than 1."""
    if code == 0:
        return BadReply(code, call)
    return _BY_CODE.get(code, NorbeckError)(code, call)


def for_control(code: int, call: str) -> NorbeckError:
    """The exception for a control command's result other than 1."""
    if 0 <= code <= 255:
        return Refused(code, call)
    return _BY_CODE.get(code, NorbeckError)(code, call)
