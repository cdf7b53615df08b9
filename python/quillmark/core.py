"""The library Orvel_Core through ctypes: a whole download in one call (Session), and its fifteen
exports one kernel command at a time (Core).

    import logging
    from quillmark import core

    logging.basicConfig(level=logging.INFO)
    with core.Session(dongle="81819788") as session:
        print(session.connect(), session.identify(serial=True))
        result = session.flash("ecu.hex", checksum="calc",
                               progress=lambda page, pages, phase: print(phase, page, pages))
    assert result.ok, (result.result, result.failed_step, result.message)

Session runs the download in the one order the library is safe in and checks every step; the
low-level calls of Core are for single kernel commands. Every call of Core that reports a status
returns a Status (the result byte and the status text, Latin-1 decoded); 0 is success. Calls are
synchronous, must run on one thread and must not overlap; the poll callback is called on every
turn of every wait for the dongle and stops the wait by returning True.
"""

from quillmark._library import (ERASE_DONE, PAGE0_KEPT, SONAME, Core, ImportInfo, MessageCallback,
                                PollCallback, Status, StrPath, import_figures, load)
from quillmark._link import Connection, LinkError, TargetIdentity, log
from quillmark._session import (CHECKSUM_CHOICES, FLASH_LIMIT, ProgressCallback, Session)

__all__ = [
    "CHECKSUM_CHOICES",
    "Connection",
    "Core",
    "ERASE_DONE",
    "FLASH_LIMIT",
    "ImportInfo",
    "LinkError",
    "MessageCallback",
    "PAGE0_KEPT",
    "PollCallback",
    "ProgressCallback",
    "SONAME",
    "Session",
    "Status",
    "StrPath",
    "TargetIdentity",
    "import_figures",
    "load",
    "log",
]
