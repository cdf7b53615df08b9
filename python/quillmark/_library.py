"""The library Orvel_Core through ctypes: its fifteen exports, one kernel command at a time."""

from __future__ import annotations

import ctypes
import os
from pathlib import Path
from typing import Any, Callable, Dict, Iterator, List, NamedTuple, Optional, Tuple, Union

from quillmark import _paths

SONAME = "libOrvel_Core.so.1"
PAGE0_KEPT = 2  # DoWriteCRC: page 0 was not erased, its word kept (no failure)
ERASE_DONE = 2  # DoPageErase: no page left to erase (no failure)

_STATUS_BYTES = 256  # the length cell is one byte: no text is longer than 255

PollCallback = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_int32, ctypes.c_int32)
MessageCallback = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_char_p)

StrPath = Union[str, "os.PathLike[str]"]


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

