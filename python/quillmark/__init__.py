"""Quillmark from Python: downloads through quillmark-cli's event stream, and the library's
exports through ctypes (quillmark.core).

    import quillmark
    results = quillmark.flash("ecu.hex", dongles="all", checksum="calc")
    assert all(r.ok for r in results), [(r.dongle_serial, r.result) for r in results]

A download that fails is a result (its exit code, failed step and message), never an exception.
Exceptions are for calls that cannot run at all: no tool, bad arguments, a usage error.
"""

from quillmark._cli import (
    CliNotFound,
    QuillmarkError,
    Result,
    UsageError,
    events,
    find_cli,
    flash,
    history,
    info,
    list_dongles,
)

__all__ = [
    "CliNotFound",
    "QuillmarkError",
    "Result",
    "UsageError",
    "events",
    "find_cli",
    "flash",
    "history",
    "info",
    "list_dongles",
]

__version__ = "1.0.0"
EVENT_VERSION = 1
