"""One dongle's link through the library: opened and closed, connect, identify and reset, the
library's notices to the logger and Ctrl-C held so it stops the library's wait cleanly."""

from __future__ import annotations

import contextlib
import logging
import os
import re
import signal
import sys
import tempfile
import threading
from types import FrameType, TracebackType
from typing import Any, Callable, Dict, Iterator, List, NamedTuple, Optional, Type, TypeVar

from quillmark._library import Core, Status, load
from quillmark._results import (EXIT_ABORTED, EXIT_NO_DONGLE, EXIT_NO_TARGET,
                                EXIT_TARGET_COMMAND_FAILED, QuillmarkError, result_word)

log = logging.getLogger("quillmark")

_MAX_NOTICE_BYTES = 64 << 10

_Self = TypeVar("_Self", bound="_Link")


class TargetIdentity(NamedTuple):
    """LIN identifier 0 of the target's kernel; serial: identifier 1, when asked for and
    answered."""

    supplier: int
    function: int
    variant: int
    serial: Optional[int] = None

    def __str__(self) -> str:
        return "%04X:%04X:%02X" % (self.supplier, self.function, self.variant)

    @property
    def serial_text(self) -> Optional[str]:
        return None if self.serial is None else "%08X" % self.serial


class Connection(NamedTuple):
    """What connect() found: the kernel's chip variant ("0", "1", "2"), the node address the
    target answers to, and the dongle's identification (None when it could not be read)."""

    variant: str
    nad: int
    dongle: Optional[str]


class LinkError(QuillmarkError):
    """A step of the session failed: `status` is the library's, `step` the step, exit_code and
    result the tool's for it."""

    def __init__(self, message: str, exit_code: int, step: str,
                 status: Optional[Status] = None) -> None:
        super().__init__(message, exit_code)
        self.step = step
        self.status = status
        self.result = result_word(exit_code)


class _Notices:
    """The library's notices (its message boxes) go to standard error as one line each when no
    window shows them. While a call runs, file descriptor 2 points into a file of ours and what
    arrived is logged afterwards. Anything else the process writes to descriptor 2 meanwhile
    (another thread's output) is logged with it."""

    def __init__(self) -> None:
        self._file = tempfile.TemporaryFile()
        self._saved = -1

    def __enter__(self) -> "_Notices":
        for stream in (sys.stdout, sys.stderr):
            try:
                stream.flush()
            except (AttributeError, OSError, ValueError):
                pass
        self._file.seek(0)
        self._file.truncate()
        self._saved = os.dup(2)
        os.dup2(self._file.fileno(), 2)
        return self

    def __exit__(self, *_: object) -> None:
        os.dup2(self._saved, 2)
        os.close(self._saved)
        self._saved = -1

    def lines(self) -> List[str]:
        size = self._file.tell()
        self._file.seek(0)
        data = self._file.read(min(size, _MAX_NOTICE_BYTES))
        return [line.strip() for line in data.decode("latin-1").splitlines() if line.strip()]

    def close(self) -> None:
        self._file.close()


def _looks_like_port(text: str) -> bool:
    return re.fullmatch(r"[0-9]+-[0-9]+(\.[0-9]+)*", text) is not None



class _Link:
    """The link of a Session (see there): one dongle, one session at a time, on one thread."""

    def __init__(self, dongle: Optional[str] = None, *, library: Optional[Core] = None,
                 notices: str = "log") -> None:
        if notices not in ("log", "stderr"):
            raise ValueError("notices is 'log' or 'stderr', not %r" % (notices,))
        self.lib = library or load()
        self.dongle = dongle
        self._log_notices = notices == "log"
        self._notices: Optional[_Notices] = None
        self._saved_env: Dict[str, Optional[str]] = {}
        self._open = False
        self._connection: Optional[Connection] = None
        self._identity: Optional[TargetIdentity] = None
        self._stop_requested = False
        self._interrupted = False
        self._depth = 0

    # -- the link --------------------------------------------------------------------------

    def __enter__(self: _Self) -> _Self:
        self.open()
        return self

    def __exit__(self, kind: Optional[Type[BaseException]], error: Optional[BaseException],
                 trace: Optional[TracebackType]) -> None:
        self.close()

    def open(self) -> None:
        """OpenDongle with this session's callbacks; LinkError (exit code 3) when it fails."""
        if self.dongle is not None:
            name = "ORVEL_DONGLE_PORT" if _looks_like_port(self.dongle) else "ORVEL_DONGLE_SERIAL"
            other = "ORVEL_DONGLE_SERIAL" if name == "ORVEL_DONGLE_PORT" else "ORVEL_DONGLE_PORT"
            for key in (name, other):
                self._saved_env[key] = os.environ.get(key)
            os.environ[name] = self.dongle
            os.environ.pop(other, None)
        if self._log_notices and self._notices is None:
            self._notices = _Notices()
        self.lib.set_callbacks(poll=self._poll)
        self._open = True
        try:
            with self._interruptible():
                status: Status = self._run(self.lib.open_dongle)
        except BaseException:
            self.close()
            raise
        if not status.ok:
            self.close()
            raise LinkError(self._why(status), EXIT_NO_DONGLE, "connect", status)

    def close(self) -> None:
        if self._open:
            self._open = False
            self.lib.close_dongle()
            self.lib.set_callbacks()
        if self._notices is not None:
            self._notices.close()
            self._notices = None
        for key, value in self._saved_env.items():
            if value is None:
                os.environ.pop(key, None)
            else:
                os.environ[key] = value
        self._saved_env = {}
        self._connection = None
        self._identity = None

    def _poll(self, _value: int, _spare: int) -> bool:
        return self._stop_requested

    def _run(self, call: Callable[..., Any], *args: Any, quiet: bool = False) -> Any:
        """One library call, its notices to the logger."""
        if not self._open:
            raise QuillmarkError("the session is not open (use it in a with block)")
        if self._notices is None:
            return call(*args)
        with self._notices:
            answer = call(*args)
        for line in self._notices.lines():
            log.log(logging.DEBUG if quiet else logging.WARNING, "%s", line,
                    extra={"quillmark_kind": "notice"})
        return answer

    def _why(self, status: Status) -> str:
        return status.text or "result %d" % status.result

    def connect(self, nad: Optional[int] = None) -> Connection:
        """The dongle's status and identification, the node address (nad: assign this one;
        None: the default 127) and the kernel. LinkError when the dongle (exit code 3) or the
        target (4) does not answer."""
        with self._interruptible():
            return self._connect(nad)

    def _connect(self, nad: Optional[int]) -> Connection:
        self._connection = None
        self._identity = None
        log.info("Building up connection...")
        status = self._run(self.lib.get_dongle_status)
        if not status.ok:
            raise LinkError(self._why(status), self._aborted_or(EXIT_NO_DONGLE), "connect",
                            status)
        ident = self._run(self.lib.read_dongle_ident, 1)
        dongle = ident.text.split("\0", 1)[0] if ident.ok else None
        answers_to = 127
        if nad is not None and nad != 127:
            status = self._run(self.lib.assign_nad, nad)
            if not status.ok:
                raise LinkError(self._why(status), self._aborted_or(EXIT_NO_TARGET), "connect",
                                status)
            answers_to = nad
            log.info("Assigning User NAD %d", nad)
        status, variant = self._run(self.lib.init_lin_kernel)
        if not status.ok:
            raise LinkError(self._why(status), self._aborted_or(EXIT_NO_TARGET), "connect",
                            status)
        names = {"0": "Zorva K30", "1": "Zorva K31", "2": "Zorva K32"}
        log.info("Connected to %s", names.get(variant, "unknown"))
        self._connection = Connection(variant, answers_to, dongle)
        return self._connection

    def identify(self, serial: bool = False, *, quiet: bool = False) -> TargetIdentity:
        """The target's identity (identifier 0) and, with serial, its serial number (identifier
        1; None when the kernel does not answer it). LinkError (exit code 9) when identifier 0
        cannot be read. quiet: the library's notices at DEBUG (a read whose failure ends
        nothing; its notice would say the download was aborted)."""
        with self._interruptible():
            return self._identify(serial, quiet)

    def _identify(self, serial: bool, quiet: bool) -> TargetIdentity:
        status, data = self._run(self.lib.read_by_identifier, 0, quiet=quiet)
        if not status.ok:
            raise LinkError(self._why(status), self._aborted_or(EXIT_TARGET_COMMAND_FAILED),
                            "read-id", status)
        identity = TargetIdentity(data[0] | data[1] << 8, data[2] | data[3] << 8, data[4])
        log.info("Target %s (supplier:function:variant)", identity)
        if serial:
            status, data = self._run(self.lib.read_by_identifier, 1, quiet=True)
            if status.ok:
                identity = identity._replace(serial=int.from_bytes(data[:4], "little"))
                log.info("Target serial number %s", identity.serial_text)
            elif self._interrupted:
                raise LinkError(self._why(status), EXIT_ABORTED, "read-id", status)
            else:
                log.info("Target serial number not read: the kernel does not answer "
                         "identifier 1")
        self._identity = identity
        return identity

    def reset(self) -> Status:
        """Sends the reset request to the kernel; the target then starts its new firmware."""
        with self._interruptible():
            status: Status = self._run(self.lib.reset_kernel)
        (log.info if status.ok else log.warning)("%s", status.text)
        return status

    def _aborted_or(self, code: int) -> int:
        return EXIT_ABORTED if self._interrupted or self._stop_requested else code

    @contextlib.contextmanager
    def _interruptible(self) -> Iterator[None]:
        """The session's calls with Ctrl-C held: it stops the library's wait through the poll
        callback (a KeyboardInterrupt raised inside a callback of ctypes would be lost) and is
        raised once the call under way has ended."""
        outermost = self._depth == 0
        previous: Any = None
        if outermost:
            self._stop_requested = False
            self._interrupted = False
            previous = self._hold_interrupts()
        self._depth += 1
        try:
            yield
        except BaseException as error:
            if outermost and self._interrupted and not isinstance(error, KeyboardInterrupt):
                raise KeyboardInterrupt from error
            raise
        finally:
            self._depth -= 1
            if outermost:
                self._release_interrupts(previous)
        if outermost and self._interrupted:
            raise KeyboardInterrupt

    def _hold_interrupts(self) -> Any:
        if threading.current_thread() is not threading.main_thread():
            return None
        previous = signal.getsignal(signal.SIGINT)
        if previous is not signal.default_int_handler:
            return None

        def stop(_number: int, _frame: Optional[FrameType]) -> None:
            self._interrupted = True
            self._stop_requested = True

        signal.signal(signal.SIGINT, stop)
        return previous

    @staticmethod
    def _release_interrupts(previous: Any) -> None:
        if previous is not None:
            signal.signal(signal.SIGINT, previous)
