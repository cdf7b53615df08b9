"""What a run ended with, typed: the result of one dongle's run with every field of its record,
and the words and exit codes the tool gives them."""

from __future__ import annotations

import math
from dataclasses import dataclass, field
from typing import Any, Dict, List, Mapping, Optional, Tuple, Type, TypeVar

from quillmark import _vocab


class QuillmarkError(Exception):
    """A call that could not run at all; exit_code is the tool's (None: it did not start, or it
    was killed by a signal: then signal names it)."""

    def __init__(self, message: str, exit_code: Optional[int] = None, stderr: str = "",
                 signal: Optional[str] = None) -> None:
        super().__init__(message)
        self.message = message
        self.exit_code = exit_code
        self.stderr = stderr
        self.signal = signal


class CliNotFound(QuillmarkError):
    """No quillmark-cli on PATH, nor where QUILLMARK_CLI names it, or what is there cannot be
    run."""


class UsageError(QuillmarkError):
    """The tool refused the command line or its settings, or the arguments could not make one
    (exit code 2)."""


# The exit codes and the result words the record gives them (quillmark-cli --help).
EXIT_OK = 0
EXIT_RECORD_FAILED = 1
EXIT_NO_DONGLE = 3
EXIT_NO_TARGET = 4
EXIT_IMPORT_REFUSED = 5
EXIT_ERASE_FAILED = 6
EXIT_PROGRAM_FAILED = 7
EXIT_CHECKSUM_FAILED = 8
EXIT_TARGET_COMMAND_FAILED = 9
EXIT_WRONG_TARGET = 10
EXIT_ABORTED = 130

# The words are the tool's own table's (quillmark._vocab, generated from it).
RESULT_WORDS: Mapping[int, str] = {row[0]: row[1] for row in _vocab.OUTCOMES}


def result_word(exit_code: int) -> str:
    return RESULT_WORDS.get(exit_code, _vocab.ANY_FAILURE)


class MalformedEvent(QuillmarkError):
    """The tool's output is not the event stream this package reads: another program, or a
    damaged one."""


_T = TypeVar("_T")

# The Python type each kind of the record-field table holds when not null.
KIND_TYPES: Mapping[str, type] = {"text": str, "integer": int, "real": float, "object": dict,
                                  "boolean": bool}

# Each record field with the Python type it holds when not null, in the record's order: made from
# the tool's table (quillmark._vocab), which Result's fields are held to.
RECORD_FIELDS: Tuple[Tuple[str, type], ...] = tuple(
    (name, KIND_TYPES[kind]) for name, kind in _vocab.RECORD_FIELDS)


def typed(source: Mapping[str, Any], name: str, kind: Type[_T], what: str) -> Optional[_T]:
    """source[name] as `kind`, None when absent or null; anything else is a malformed event."""
    value = source.get(name)
    if value is None:
        return None
    if kind is float and isinstance(value, int) and not isinstance(value, bool):
        value = float(value)
    if kind is int and isinstance(value, bool):
        raise MalformedEvent("%s: %s is %r, not a number" % (what, name, value))
    if not isinstance(value, kind):
        raise MalformedEvent("%s: %s is %r, not %s" % (what, name, value, kind.__name__))
    if isinstance(value, float) and not math.isfinite(value):
        raise MalformedEvent("%s: %s is %r" % (what, name, value))
    return value


def required(source: Mapping[str, Any], name: str, kind: Type[_T], what: str) -> _T:
    value = typed(source, name, kind, what)
    if value is None:
        raise MalformedEvent("%s lacks %s" % (what, name))
    return value


@dataclass
class Result:
    """One dongle's run: the result word and exit code, then every field of its run record as
    the record names it (None where the record holds null or the run made no record).

    ok is exit_code == 0: a good download whose record a store could not take is exit code 1,
    result "ok", and not ok."""

    result: str
    exit_code: int
    failed_step: Optional[str] = None
    message: Optional[str] = None
    cause: Optional[str] = None  # "dongle lost", "verify mismatch", "target silent"
    run_id: Optional[str] = None
    duration_s: Optional[float] = None
    dongle_serial: Optional[str] = None
    dongle_port: Optional[str] = None
    attempt: int = 1
    stores: List[Dict[str, str]] = field(default_factory=list)
    # The record's own fields.
    time: Optional[str] = None
    tool: Optional[str] = None
    program: Optional[str] = None
    library: Optional[str] = None
    command: Optional[str] = None
    backend: Optional[str] = None
    hex_file: Optional[str] = None
    hex_sha256: Optional[str] = None  # the SHA-256 of the bytes imported
    input_format: Optional[str] = None
    imported_bytes: Optional[int] = None
    pages: Optional[int] = None
    highest_address: Optional[int] = None
    checksum: Optional[str] = None
    nad: Optional[int] = None
    variant: Optional[str] = None
    dongle: Optional[str] = None  # the dongle's identification
    station: Optional[str] = None
    meta: Dict[str, str] = field(default_factory=dict)
    target_supplier: Optional[str] = None  # hex, as the record holds them: "003A"
    target_function: Optional[str] = None
    target_variant: Optional[str] = None
    target_serial: Optional[str] = None  # "0001E240"
    unit: Optional[str] = None
    unit_run: Optional[str] = None
    batch: Optional[str] = None
    last_attempt: Optional[bool] = None
    image_sha256: Optional[str] = None  # the 131,072 bytes as programmed
    recipe: Optional[str] = None  # the recipe's name
    recipe_sha256: Optional[str] = None
    patches: Dict[str, str] = field(default_factory=dict)  # address ("0x1FF00") -> value written
    # In-process downloads: the file left page 0 alone and its word on the target stayed
    # (None: not known, as for a run of the tool).
    page0_kept: Optional[bool] = None
    record: Optional[Dict[str, Any]] = None  # the record as the event carried it

    @property
    def ok(self) -> bool:
        return self.exit_code == 0

    @property
    def target(self) -> Optional[str]:
        """"003A:4D30:00" (supplier:function:variant), when the target's identity was read."""
        parts = (self.target_supplier, self.target_function, self.target_variant)
        if any(p is None for p in parts):
            return None
        return ":".join(p for p in parts if p is not None)

    def take_record(self, record: Mapping[str, Any]) -> None:
        """The record's fields; the result word, exit code and message stay the event's."""
        what = "the record of run %s" % record.get("run_id")
        own = {"result", "exit_code", "failed_step", "message", "run_id", "duration_s",
               "dongle_serial", "dongle_port", "attempt", "cause"}
        for name, kind in RECORD_FIELDS:
            value = typed(record, name, kind, what)
            if kind is dict:
                pairs: Dict[Any, Any] = value if isinstance(value, dict) else {}
                setattr(self, name, {str(k): str(v) for k, v in pairs.items()})
            elif name in own:
                if getattr(self, name) is None and value is not None:
                    setattr(self, name, value)
            else:
                setattr(self, name, value)
        self.record = dict(record)

    @classmethod
    def from_event(cls, event: Mapping[str, Any]) -> "Result":
        what = "a result event"
        dongle = event.get("dongle") or {}
        if not isinstance(dongle, dict):
            raise MalformedEvent("%s: dongle is %r" % (what, dongle))
        stores = event.get("stores", [])
        if not isinstance(stores, list) or not all(
                isinstance(s, dict) and isinstance(s.get("store"), str)
                and isinstance(s.get("did"), str) for s in stores):
            raise MalformedEvent("%s: stores is %r" % (what, stores))
        result = cls(
            result=required(event, "result", str, what),
            exit_code=required(event, "exit_code", int, what),
            failed_step=typed(event, "failed_step", str, what),
            message=typed(event, "message", str, what),
            run_id=typed(event, "run_id", str, what),
            duration_s=typed(event, "duration_s", float, what),
            dongle_serial=typed(event, "dongle_serial", str, what)
            or typed(dongle, "serial", str, what),
            dongle_port=typed(event, "dongle_port", str, what) or typed(dongle, "port", str, what),
            attempt=typed(event, "attempt", int, what) or 1,
            stores=[{"store": s["store"], "did": s["did"]} for s in stores],
        )
        record = event.get("record")
        if record is not None:
            if not isinstance(record, dict):
                raise MalformedEvent("%s: record is %r" % (what, record))
            result.take_record(record)
        return result

    @classmethod
    def from_summary_row(cls, row: Mapping[str, Any]) -> "Result":
        what = "a summary row"
        return cls(
            result=required(row, "result", str, what),
            exit_code=required(row, "exit_code", int, what),
            failed_step=typed(row, "failed_step", str, what),
            message=typed(row, "message", str, what),
            cause=typed(row, "cause", str, what),
            run_id=typed(row, "run_id", str, what),
            duration_s=typed(row, "duration_s", float, what),
            dongle_serial=typed(row, "serial", str, what),
            dongle_port=typed(row, "port", str, what),
        )
