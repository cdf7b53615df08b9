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

from __future__ import annotations

import contextlib
import ctypes
import datetime
import hashlib
import logging
import os
import re
import signal
import sys
import tempfile
import threading
import time
import uuid
from pathlib import Path
from types import FrameType, TracebackType
from typing import (Any, Callable, Dict, Iterator, List, NamedTuple, Optional, Tuple, Type,
                    Union)

from quillmark import _paths, _vocab
from quillmark._results import (EXIT_ABORTED, EXIT_CHECKSUM_FAILED, EXIT_ERASE_FAILED,
                                EXIT_IMPORT_REFUSED, EXIT_NO_DONGLE, EXIT_NO_TARGET,
                                EXIT_PROGRAM_FAILED, EXIT_TARGET_COMMAND_FAILED, QuillmarkError,
                                Result, result_word)

log = logging.getLogger("quillmark")

SONAME = "libOrvel_Core.so.1"
PAGE0_KEPT = 2  # DoWriteCRC: page 0 was not erased, its word kept (no failure)
ERASE_DONE = 2  # DoPageErase: no page left to erase (no failure)
FLASH_LIMIT = 0x20000
CHECKSUM_CHOICES = {name: index for index, name in enumerate(_vocab.CHECKSUMS)}
# The statuses of a page whose checksum on the target differs from the image's.
_MISMATCH_STATUSES = ("CS Error", "Page 0 CS error")

_STATUS_BYTES = 256  # the length cell is one byte: no text is longer than 255
_MAX_NOTICE_BYTES = 64 << 10

PollCallback = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_int32, ctypes.c_int32)
MessageCallback = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_char_p)

StrPath = Union[str, "os.PathLike[str]"]
# progress(page, pages, phase): phase is "erase", "program" or "checksum"; page 0 comes when the
# phase's first page starts, page == pages when its last is done. False stops the download.
ProgressCallback = Callable[[int, int, str], Optional[bool]]


class Status(NamedTuple):
    result: int
    text: str

    @property
    def ok(self) -> bool:
        return self.result == 0


class ImportInfo(NamedTuple):
    highest_address: int
    imported_bytes: int
    pages: int
    address_offset: int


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


def _candidates() -> Iterator[str]:
    named = os.environ.get("QUILLMARK_CORE")
    if named:
        yield named
        return
    # Installed: the library this package was installed with.
    if _paths.CORE:
        installed = Path(__file__).resolve().parent / _paths.CORE
        if installed.is_file():
            yield str(installed)
    # A build tree or another install: the library path.
    yield SONAME


def _declare(lib: ctypes.CDLL) -> None:
    c = ctypes
    u8, u32 = c.c_uint8, c.c_uint32
    text, length = c.c_char_p, c.POINTER(u8)
    table: Dict[str, Tuple[Any, List[Any]]] = {
        "OpenDongle": (u8, [text, length]),
        "GetDongleStatus": (u8, [text, length]),
        "DoReadDongleIdent": (u8, [u32, text, length]),
        "InitLinKernel": (u8, [text, length, c.POINTER(c.c_char)]),
        "AssignNAD": (u8, [text, length, u32]),
        "ReadByIdentifier": (u8, [text, length, u32, c.POINTER(u8)]),
        "DoResetKernel": (u8, [text, length]),
        "ImportHexData": (u8, [c.c_char_p, text, length]),
        "GetImportInfo": (None, [c.POINTER(u32), c.POINTER(u32), c.POINTER(u8), c.POINTER(u32)]),
        "DoPageErase": (u8, [text, length, c.POINTER(u8)]),
        "DoPageWrite": (u8, [text, length, c.POINTER(u8)]),
        "DoWriteCRC": (u8, [text, length, u32]),
        "GetDLLInfo": (None, [text, length]),
        "SetCallbacks": (None, [c.c_void_p, MessageCallback, PollCallback]),
        "CloseDongle": (u8, []),
    }
    for name, (restype, argtypes) in table.items():
        function = getattr(lib, name)
        function.restype = restype
        function.argtypes = argtypes


class Core:
    """One loaded library. It keeps one link per process, as the tool does.

    The calls are the exports as they are: they check nothing of the order they come in. A
    download needs OpenDongle, GetDongleStatus, InitLinKernel, ImportHexData, GetImportInfo,
    DoPageErase until it answers 2 or every page is erased, DoPageWrite once per page (each 0)
    and DoWriteCRC, in that order, and ends at the first failure; Session.flash does that."""

    EXPORTS = ("OpenDongle", "GetDongleStatus", "DoReadDongleIdent", "InitLinKernel", "AssignNAD",
               "ReadByIdentifier", "DoResetKernel", "ImportHexData", "GetImportInfo",
               "DoPageErase", "DoPageWrite", "DoWriteCRC", "GetDLLInfo", "SetCallbacks",
               "CloseDongle")

    def __init__(self, path: Optional[str] = None) -> None:
        errors = []
        lib: Optional[ctypes.CDLL] = None
        self.path = ""
        for candidate in [path] if path else _candidates():
            try:
                lib = ctypes.CDLL(candidate)
                self.path = candidate
                break
            except OSError as error:
                errors.append(str(error))
        if lib is None:
            raise OSError("cannot load %s: %s" % (SONAME, "; ".join(errors)))
        _declare(lib)
        self.lib = lib
        self._text = ctypes.create_string_buffer(_STATUS_BYTES)
        self._length = ctypes.c_uint8(0)
        self._callbacks: Tuple[Any, Any] = (None, None)  # kept alive while the library holds them

    def _status(self, result: int) -> Status:
        raw = self._text.raw[: self._length.value]
        return Status(int(result), raw.decode("latin-1"))

    def _call(self, name: str, *args: Any) -> Status:
        self._length.value = 0
        function = getattr(self.lib, name)
        return self._status(int(function(self._text, ctypes.byref(self._length), *args)))

    def open_dongle(self) -> Status:
        return self._call("OpenDongle")

    def get_dongle_status(self) -> Status:
        return self._call("GetDongleStatus")

    def read_dongle_ident(self, selector: int = 1) -> Status:
        """The identification is the status text (its bytes as Latin-1 characters)."""
        self._length.value = 0
        result = self.lib.DoReadDongleIdent(selector, self._text, ctypes.byref(self._length))
        return self._status(int(result))

    def init_lin_kernel(self) -> Tuple[Status, str]:
        variant = ctypes.c_char(b"\0")
        status = self._call("InitLinKernel", ctypes.byref(variant))
        return status, variant.value.decode("latin-1")

    def assign_nad(self, nad: int) -> Status:
        if not 0 <= nad <= 255:
            raise ValueError("a NAD is 0 to 255")
        return self._call("AssignNAD", nad)

    def read_by_identifier(self, identifier: int = 0) -> Tuple[Status, bytes]:
        data = (ctypes.c_uint8 * 5)()
        status = self._call("ReadByIdentifier", identifier, data)
        return status, bytes(data)

    def reset_kernel(self) -> Status:
        return self._call("DoResetKernel")

    def import_hex(self, path: StrPath) -> Status:
        encoded = os.fsencode(path)
        if b"\0" in encoded:
            raise ValueError("a path holds no zero byte")
        self._length.value = 0
        result = self.lib.ImportHexData(encoded, self._text, ctypes.byref(self._length))
        return self._status(int(result))

    def import_info(self) -> ImportInfo:
        """The last import's figures; it also tells the library how many pages are to be erased
        before any page may be programmed."""
        highest, imported, offset = ctypes.c_uint32(), ctypes.c_uint32(), ctypes.c_uint32()
        pages = ctypes.c_uint8()
        self.lib.GetImportInfo(ctypes.byref(highest), ctypes.byref(imported), ctypes.byref(pages),
                               ctypes.byref(offset))
        return ImportInfo(highest.value, imported.value, pages.value, offset.value)

    def page_erase(self) -> Tuple[Status, int]:
        """Result 2 (ERASE_DONE) is no failure: no page is left to erase."""
        erased = ctypes.c_uint8()
        status = self._call("DoPageErase", ctypes.byref(erased))
        return status, erased.value

    def page_write(self) -> Tuple[Status, bool]:
        all_erased = ctypes.c_uint8()
        status = self._call("DoPageWrite", ctypes.byref(all_erased))
        return status, bool(all_erased.value)

    def write_crc(self, choice: int) -> Status:
        """choice: 0 the CRC over page 0, 1 the development value, 2 the file's word. Result 2
        (PAGE0_KEPT) is no failure: page 0 was not erased and its word on the target stays.

        A trap: this checks nothing that came before it. After a page_write that failed or was
        refused ("Abort programming, not all pages erased", when import_info() was not called
        after import_hex), it still writes page 0 with a valid checksum word and answers 0, and
        the target then starts a half-programmed image as if it were whole. Call it only after
        every page_write answered 0, or use Session.flash."""
        return self._call("DoWriteCRC", choice)

    def dll_info(self) -> str:
        self._length.value = 0
        self.lib.GetDLLInfo(self._text, ctypes.byref(self._length))
        return self._status(0).text

    def set_callbacks(self, poll: Optional[Callable[[int, int], bool]] = None,
                      message: Optional[Callable[[str], None]] = None) -> None:
        """poll(value, spare) is asked on every turn of every wait; True stops the wait (the
        call then fails and the library closes the device). message is stored, never called."""

        def poll_c(_context: Optional[int], value: int, spare: int) -> int:
            return 1 if poll is not None and poll(value, spare) else 0

        def message_c(_context: Optional[int], text: Optional[bytes]) -> int:
            if message is not None and text:
                message(text.decode("latin-1"))
            return 0

        # A null pointer of the callback's type: None itself is refused for these arguments.
        callbacks = (PollCallback(poll_c) if poll else ctypes.cast(0, PollCallback),
                     MessageCallback(message_c) if message else ctypes.cast(0, MessageCallback))
        self._callbacks = callbacks
        self.lib.SetCallbacks(None, callbacks[1], callbacks[0])

    def close_dongle(self) -> int:
        return int(self.lib.CloseDongle())


_loaded: Optional[Core] = None


def load(path: Optional[str] = None) -> Core:
    """The library: `path`, else QUILLMARK_CORE, else the one installed beside this package,
    else the one on the library path. Loaded once per process."""
    global _loaded
    if _loaded is None or (path and path != _loaded.path):
        _loaded = Core(path)
    return _loaded


def import_figures(path: StrPath) -> Tuple[Status, Optional[ImportInfo]]:
    """Imports `path` into the library's image, without any device: its status and figures."""
    lib = load()
    status = lib.import_hex(path)
    return status, lib.import_info() if status.ok else None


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


def _version() -> str:
    import quillmark

    return quillmark.__version__


def _looks_like_port(text: str) -> bool:
    return re.fullmatch(r"[0-9]+-[0-9]+(\.[0-9]+)*", text) is not None


def _utc_now() -> str:
    now = datetime.datetime.now(datetime.timezone.utc)
    return now.strftime("%Y-%m-%dT%H:%M:%S.") + "%03dZ" % (now.microsecond // 1000)


class _Stop(Exception):
    """The download stops at `step` with `exit_code`."""

    def __init__(self, exit_code: int, step: str, message: str,
                 status: Optional[Status] = None) -> None:
        super().__init__(message)
        self.exit_code = exit_code
        self.step = step
        self.message = message
        self.status = status


class Session:
    """One dongle, opened on entering and always closed on leaving:

        with Session() as session:            # the first free dongle
            result = session.flash("ecu.hex")

    dongle: a USB serial ("81819788") or port path ("1-2.3") for the usb backend; None leaves
    the choice to ORVEL_DONGLE_SERIAL and ORVEL_DONGLE_PORT. notices: "log" sends the library's
    notices to logging.getLogger("quillmark") at WARNING (with descriptor 2 taken over during
    each call, see _Notices); "stderr" leaves them where the library writes them.

    The library keeps one link per process: one Session at a time, on one thread."""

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

    def __enter__(self) -> "Session":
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

    # -- the download ----------------------------------------------------------------------

    def flash(self, path: StrPath, checksum: str = "calc",
              progress: Optional[ProgressCallback] = None, *, nad: Optional[int] = None) -> Result:
        """Downloads the Intel HEX file `path`: import, connect (unless connect() came first),
        erase, program and verify each page, and last the page-0 checksum word (checksum: calc,
        dev or file), which is written only once every page is programmed and verified.

        A failure is a Result (ok false, exit code, failed_step, message, cause) as the tool
        gives it; progress(page, pages, phase) is called when each phase starts (page 0) and
        after each page, and stops the download, with nothing more written, by returning False
        (result "aborted") or by raising (raised again once the link is left clean). Ctrl-C
        stops the wait under way the same way and KeyboardInterrupt is raised after it."""
        if checksum not in CHECKSUM_CHOICES:
            raise ValueError("checksum is calc, dev or file, not %r" % (checksum,))
        started = time.monotonic()
        name = os.fspath(path)
        result = Result(result="ok", exit_code=0, run_id=str(uuid.uuid4()), time=_utc_now(),
                        command="flash", hex_file=name, checksum=checksum,
                        library=self.lib.dll_info(), tool="quillmark.core " + _version(),
                        dongle_serial=None if self.dongle is None or _looks_like_port(self.dongle)
                        else self.dongle,
                        dongle_port=self.dongle if self.dongle and _looks_like_port(self.dongle)
                        else None)
        result.record = None
        raised: Optional[BaseException] = None
        with self._interruptible():
            try:
                self._download(name, checksum, progress, nad, result)
            except _Stop as stop:
                result.exit_code = EXIT_ABORTED if self._interrupted else stop.exit_code
                result.result = result_word(result.exit_code)
                result.failed_step = stop.step
                result.message = stop.message
                if stop.status is not None and result.exit_code in (
                        EXIT_NO_TARGET, EXIT_ERASE_FAILED, EXIT_PROGRAM_FAILED,
                        EXIT_CHECKSUM_FAILED, EXIT_TARGET_COMMAND_FAILED):
                    result.cause = ("verify mismatch" if stop.status.text in _MISMATCH_STATUSES
                                    else "target silent")
                log.warning("%s", stop.message)
            except _ProgressRaised as error:
                raised = error.error
                result.exit_code = EXIT_ABORTED
                result.result = result_word(EXIT_ABORTED)
                result.failed_step = error.step
                result.message = "stopped by the progress callback: %r" % (error.error,)
            finally:
                result.duration_s = round(time.monotonic() - started, 3)
            if raised is not None:
                raise raised
        return result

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

    def _step(self, step: str, progress: Optional[ProgressCallback], page: int, pages: int,
              phase: str) -> None:
        if self._interrupted or self._stop_requested:
            raise _Stop(EXIT_ABORTED, step, "Aborted")
        if progress is None:
            return
        try:
            answer = progress(page, pages, phase)
        except BaseException as error:
            raise _ProgressRaised(error, step) from error
        if answer is False:
            raise _Stop(EXIT_ABORTED, step, "stopped by the progress callback")

    def _download(self, path: str, checksum: str, progress: Optional[ProgressCallback],
                  nad: Optional[int], result: Result) -> None:
        # The file first: one that cannot be read or is refused never reaches the target.
        log.info("Import HEX Data...")
        try:
            digest = hashlib.sha256()
            with open(path, "rb") as firmware:
                for chunk in iter(lambda: firmware.read(1 << 16), b""):
                    digest.update(chunk)
            result.hex_sha256 = digest.hexdigest()
        except OSError as error:
            raise _Stop(EXIT_IMPORT_REFUSED, "import",
                        "cannot read %s: %s" % (path, error.strerror or error)) from None
        if "\0" in path:
            raise _Stop(EXIT_IMPORT_REFUSED, "import", "a path holds no zero byte")
        result.input_format = "Intel HEX"
        status = self._run(self.lib.import_hex, path)
        if not status.ok:
            notices = self._notices.lines() if self._notices else []
            raise _Stop(EXIT_IMPORT_REFUSED, "import",
                        " ".join(notices) or self._why(status), status)
        figures: ImportInfo = self._run(self.lib.import_info)
        result.imported_bytes = figures.imported_bytes
        result.pages = figures.pages
        result.highest_address = figures.highest_address
        log.info("%d bytes imported from file, %d pages to erase", figures.imported_bytes,
                 figures.pages)
        if figures.imported_bytes == 0 or figures.pages == 0:
            raise _Stop(EXIT_IMPORT_REFUSED, "import", "No data in HEX-file")
        if figures.highest_address >= FLASH_LIMIT:
            raise _Stop(EXIT_IMPORT_REFUSED, "range check",
                        "Address in HEX-file out of range, file value 0x%X exceeds 0x%X limit"
                        % (figures.highest_address, FLASH_LIMIT))

        self._step("connect", None, 0, 0, "")
        try:
            if self._connection is None or nad is not None:
                self.connect(nad)
            if self._identity is None:
                try:
                    self.identify(quiet=True)
                except LinkError as error:
                    if error.exit_code == EXIT_ABORTED:
                        raise
                    log.info("Target identification not read")
        except LinkError as error:
            raise _Stop(error.exit_code or EXIT_NO_TARGET, error.step, error.message,
                        error.status) from None
        assert self._connection is not None
        result.variant = self._connection.variant
        result.nad = self._connection.nad
        result.dongle = self._connection.dongle
        if self._identity is not None:
            result.target_supplier = "%04X" % self._identity.supplier
            result.target_function = "%04X" % self._identity.function
            result.target_variant = "%02X" % self._identity.variant
            result.target_serial = self._identity.serial_text

        # The import's figures are what arms the erase: GetImportInfo sets the pages to erase,
        # and nothing may be programmed until each of them is.
        pages = figures.pages
        log.info("Erasing %d pages of 2k bytes each...", pages)
        erased = 0
        self._step("erase", progress, 0, pages, "erase")
        for _ in range(pages + 1):
            if erased >= pages:
                break
            status, count = self._run(self.lib.page_erase)
            if status.result == ERASE_DONE:
                break
            if not status.ok:
                raise _Stop(self._aborted_or(EXIT_ERASE_FAILED), "erase", self._why(status),
                            status)
            erased += count
            self._step("erase", progress, min(erased, pages), pages, "erase")
        if erased < pages:
            raise _Stop(EXIT_ERASE_FAILED, "erase",
                        "%d of %d pages erased" % (erased, pages))
        log.info("Erasing complete")

        log.info("Programming %d bytes...", figures.imported_bytes)
        self._step("program", progress, 0, pages, "program")
        for page in range(1, pages + 1):
            status, all_erased = self._run(self.lib.page_write)
            if not status.ok:
                # Never the page-0 word after this: it would make a half-written image valid.
                raise _Stop(self._aborted_or(EXIT_PROGRAM_FAILED), "program", self._why(status),
                            status)
            self._step("program" if page < pages else "checksum", progress, page, pages,
                       "program")
        log.info("Page Programm and Verify complete")

        log.info("Writing Checksum")
        self._step("checksum", progress, 0, 1, "checksum")
        status = self._run(self.lib.write_crc, CHECKSUM_CHOICES[checksum])
        if status.result == PAGE0_KEPT:
            result.page0_kept = True
            log.info("Page 0 not in file, its checksum word kept")
        elif not status.ok:
            raise _Stop(self._aborted_or(EXIT_CHECKSUM_FAILED), "checksum", self._why(status),
                        status)
        else:
            result.page0_kept = False
            log.info("Writing Checksum ok")
        if progress is not None:
            try:
                progress(1, 1, "checksum")
            except BaseException as error:
                raise _ProgressRaised(error, "checksum") from error


class _ProgressRaised(Exception):
    def __init__(self, error: BaseException, step: str) -> None:
        super().__init__(str(error))
        self.error = error
        self.step = step
