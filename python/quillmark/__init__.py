"""Quillmark from Python: downloads through quillmark-cli's event stream, and a whole download
in-process through the library's exports (quillmark.core.Session).

    import logging, quillmark
    logging.basicConfig(level=logging.INFO)        # the status lines; warnings at WARNING
    results = quillmark.flash("ecu.hex", dongles=3, checksum="calc")
    assert all(r.ok for r in results), [(r.dongle_serial, r.result) for r in results]

A download that fails is a result (its exit code, failed step, message and cause), never an
exception. Exceptions are for calls that cannot run at all: no tool, bad arguments, a usage
error, a tool that died or does not speak the event stream.
"""

import logging
from pathlib import Path

from quillmark._cli import events, find_cli, flash, history, info, list_dongles
from quillmark._results import (RESULT_WORDS, CliNotFound, MalformedEvent, QuillmarkError, Result,
                                UsageError)

__all__ = [
    "CliNotFound",
    "MalformedEvent",
    "QuillmarkError",
    "RESULT_WORDS",
    "Result",
    "UsageError",
    "events",
    "find_cli",
    "flash",
    "history",
    "info",
    "list_dongles",
]

# A library's logger: silent unless the program configures logging.
logging.getLogger("quillmark").addHandler(logging.NullHandler())


def _version() -> str:
    """The installed distribution's version, which the build takes from the tool's. A source tree
    on PYTHONPATH has none: the tree's own CMakeLists.txt says it."""
    import re
    from importlib import metadata

    here = Path(__file__).resolve().parent
    try:
        dist = metadata.distribution("quillmark")
        if Path(str(dist.locate_file("quillmark"))).resolve() == here:
            return dist.version
    except metadata.PackageNotFoundError:
        pass
    try:
        cmake = (here.parent.parent / "CMakeLists.txt").read_text(encoding="utf-8")
    except OSError:
        return "0+unknown"
    found = re.search(r"^project\(Quillmark VERSION ([0-9.]+)\b", cmake, re.M)
    return found.group(1) if found else "0+unknown"


__version__ = _version()
EVENT_VERSION = 1
