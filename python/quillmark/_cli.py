"""quillmark-cli through its event stream (--json): one JSON object per line, never prose."""

from __future__ import annotations

import errno
import json
import logging
import os
import shutil
import signal
import subprocess
import threading
from types import FrameType
from typing import (Any, Callable, Dict, Iterator, List, Mapping, Optional, Sequence, Tuple,
                    Union)

from quillmark import _paths, _vocab
from quillmark._results import (CliNotFound, MalformedEvent, QuillmarkError, Result, UsageError,
                                required, typed)

Event = Dict[str, Any]
EventCallback = Callable[[Event], None]
StrPath = Union[str, "os.PathLike[str]"]

log = logging.getLogger("quillmark")

# No event comes near this; a longer line is not the tool's (and is not held whole in memory).
_MAX_EVENT_BYTES = 4 << 20
_MAX_STDERR_BYTES = 1 << 20


def find_cli() -> str:
    """QUILLMARK_CLI, else quillmark-cli on PATH, else the one installed with this package."""
    named = os.environ.get("QUILLMARK_CLI")
    if named:
        if os.path.isfile(named) and os.access(named, os.X_OK):
            return named
        raise CliNotFound("QUILLMARK_CLI names no program: " + named)
    found = shutil.which("quillmark-cli")
    if found is None and _paths.CLI:
        installed = os.path.normpath(os.path.join(os.path.dirname(__file__), _paths.CLI))
        if os.access(installed, os.X_OK):
            found = installed
    if found is None:
        raise CliNotFound("quillmark-cli is not on PATH (or name it with QUILLMARK_CLI)")
    return found


class _HeldInterrupts:
    """Ctrl-C while the tool runs. The first one is Python's as always (KeyboardInterrupt, which
    the run turns into the tool's abort); every later one is only counted until the tool has
    ended, as the tool itself counts them: a terminal's Ctrl-C can reach Python twice (once
    from the terminal, once passed on by a parent such as usb-bench), and a second
    KeyboardInterrupt must not leave the tool running with its records unwritten."""

    def __init__(self) -> None:
        self.count = 0
        self._previous: Any = None
        self._installed = False

    def install(self) -> None:
        if threading.current_thread() is not threading.main_thread():
            return  # only the main thread gets signals, and only it may set their handlers
        previous = signal.getsignal(signal.SIGINT)
        if not callable(previous):
            return  # ignored (or the default's end of the process): nothing to hold back
        self._previous = previous
        signal.signal(signal.SIGINT, self._handle)
        self._installed = True

    def _handle(self, number: int, frame: Optional[FrameType]) -> None:
        self.count += 1
        if self.count == 1 and self._previous is not None:
            self._previous(number, frame)

    def hold(self) -> None:
        """From now on no Ctrl-C raises, not even a first one."""
        self.count = max(self.count, 1)

    def restore(self) -> None:
        if self._installed:
            signal.signal(signal.SIGINT, self._previous)
            self._installed = False


class _Run:
    """One process of the tool with --json: its events as they come, its end."""

    def __init__(self, args: Sequence[str], env: Optional[Mapping[str, str]] = None) -> None:
        program = find_cli()
        command = [program, "--json", *args]
        full_env = dict(os.environ)
        if env:
            full_env.update(env)
        self.exit_code: Optional[int] = None
        self._stderr: List[bytes] = []
        self._stderr_size = 0
        self._interrupts = _HeldInterrupts()
        try:
            # A session of its own: the terminal's Ctrl-C reaches Python alone, which passes one
            # on, so the tool aborts cleanly, closes its device and writes its record.
            self.proc = subprocess.Popen(
                command,
                stdin=subprocess.DEVNULL,
                stdout=subprocess.PIPE,
                stderr=subprocess.PIPE,
                env=full_env,
                start_new_session=True,
            )
        except OSError as error:
            why = os.strerror(error.errno) if error.errno else str(error)
            if error.errno == errno.ENOEXEC:
                why = "not a program this system can run (%s)" % why
            raise CliNotFound("%s cannot be started: %s" % (program, why)) from error
        self._interrupts.install()
        self._reader = threading.Thread(target=self._read_stderr, daemon=True)
        self._reader.start()

    def _read_stderr(self) -> None:
        stream = self.proc.stderr
        assert stream is not None
        descriptor = stream.fileno()
        pending = b""
        for chunk in iter(lambda: os.read(descriptor, 65536), b""):
            if self._stderr_size < _MAX_STDERR_BYTES:
                self._stderr.append(chunk)
                self._stderr_size += len(chunk)
            pending += chunk
            *lines, pending = pending.split(b"\n")
            pending = pending[-4096:]
            for line in lines:
                self._warn(line)
        if pending:
            self._warn(pending)

    @staticmethod
    def _warn(raw: bytes) -> None:
        # The tool's own warnings; its status lines come as line events.
        text = raw.decode("utf-8", "replace").rstrip()
        if text.startswith("quillmark-cli: "):
            log.warning("%s", text[len("quillmark-cli: "):])

    @property
    def stderr(self) -> str:
        return b"".join(self._stderr).decode("utf-8", "replace")

    def _lines(self) -> Iterator[Any]:
        stream = self.proc.stdout
        assert stream is not None
        while True:
            raw = stream.readline(_MAX_EVENT_BYTES)
            if not raw:
                return
            if not raw.endswith(b"\n") and len(raw) >= _MAX_EVENT_BYTES:
                raise MalformedEvent("quillmark-cli wrote a line of more than %d bytes, not an "
                                     "event" % _MAX_EVENT_BYTES)
            try:
                event = json.loads(raw)
            except ValueError:
                raise MalformedEvent("quillmark-cli wrote %r, not an event" % raw[:80]) from None
            if isinstance(event, dict):
                if not isinstance(event.get("event"), str):
                    raise MalformedEvent("quillmark-cli wrote an object without an event kind: "
                                         "%r" % raw[:80])
                _log_event(event)
            elif not isinstance(event, list):
                raise MalformedEvent("quillmark-cli wrote %r, not an event" % raw[:80])
            yield event

    def events(self) -> Iterator[Any]:
        try:
            yield from self._lines()
            self.exit_code = self.proc.wait()
        except BaseException:
            self._abort()
            raise
        finally:
            self._close()

    def _abort(self) -> None:
        """Ctrl-C for the tool: its run aborts, closes every device and writes its records; this
        returns once it has ended, whatever Ctrl-C comes meanwhile."""
        self._interrupts.hold()
        try:
            if self.proc.poll() is None:
                self.proc.send_signal(signal.SIGINT)
            stream = self.proc.stdout
            if stream is not None:
                # Read on, so the tool never waits on a full pipe, and log what it says.
                while True:
                    raw = stream.readline(_MAX_EVENT_BYTES)
                    if not raw:
                        break
                    try:
                        event = json.loads(raw)
                    except ValueError:
                        continue
                    if isinstance(event, dict):
                        _log_event(event)
            self.exit_code = self.proc.wait()
        finally:
            self._interrupts.restore()

    def _close(self) -> None:
        self._interrupts.restore()
        self._reader.join()
        for stream in (self.proc.stdout, self.proc.stderr):
            if stream is not None:
                stream.close()


_LINE_LEVELS = {"plain": logging.INFO, "success": logging.INFO, "error": logging.WARNING,
                "notice": logging.WARNING}


def _log_event(event: Mapping[str, Any]) -> None:
    """The status lines at INFO, errors and the library's notices at WARNING; the dongle's serial
    before the line in a gang, and in the record's extra fields."""
    if event.get("event") != "line" or not isinstance(event.get("text"), str):
        return
    dongle = event.get("dongle")
    serial = dongle.get("serial") if isinstance(dongle, dict) else None
    level = _LINE_LEVELS.get(str(event.get("kind")), logging.INFO)
    text = event["text"].strip()
    if not text:
        return
    extra = {"quillmark_kind": event.get("kind"), "quillmark_run_id": event.get("run_id"),
             "quillmark_dongle": serial}
    if serial:
        log.log(level, "%s: %s", serial, text, extra=extra)
    else:
        log.log(level, "%s", text, extra=extra)


def _collect(args: Sequence[str], on_event: Optional[EventCallback] = None,
             env: Optional[Mapping[str, str]] = None) -> Tuple[List[Any], _Run]:
    run = _Run(args, env)
    collected = []
    for event in run.events():
        collected.append(event)
        if on_event is not None and isinstance(event, dict):
            on_event(event)
    return collected, run


def _signal_name(number: int) -> str:
    try:
        return signal.Signals(number).name
    except ValueError:
        return "signal %d" % number


def _refused(run: _Run) -> QuillmarkError:
    code = run.exit_code
    if code is not None and code < 0:
        name = _signal_name(-code)
        return QuillmarkError("quillmark-cli was killed by %s" % name, None, run.stderr, name)
    lines = [line for line in run.stderr.splitlines()
             if line.strip() and not line.startswith("Try '")]
    message = lines[-1] if lines else "quillmark-cli ended with exit code %s" % code
    kind = UsageError if code == 2 else QuillmarkError
    return kind(message, code, run.stderr)


def events(args: Sequence[str], env: Optional[Mapping[str, str]] = None) -> Iterator[Any]:
    """The events of any command line of the tool (--json is added), as they come. Events of a
    kind this version does not know are passed on as they are."""
    run = _Run(args, env)
    yield from run.events()


def _common(args: List[str], record: Union[None, StrPath, Sequence[StrPath]],
            meta: Optional[Mapping[str, str]], settings: Optional[StrPath]) -> None:
    if record is not None:
        stores = [record] if isinstance(record, (str, os.PathLike)) else list(record)
        for store in stores:
            args += ["--record", os.fspath(store)]
    for key, value in (meta or {}).items():
        args += ["--meta", "%s=%s" % (key, value)]
    if settings is not None:
        args += ["--settings", os.fspath(settings)]


Dongles = Union[None, int, str, Sequence[str]]

_DONGLES_TAKES = ('dongles takes a count of dongles (3), "all", or a list of serials and port '
                  'paths (["81819788", "1-2"])')


def _dongle_names(dongles: Dongles, env: Optional[Mapping[str, str]]) -> List[str]:
    """What --dongles is given: a count is that many of the free dongles, in port order."""
    if isinstance(dongles, bool):
        raise UsageError("%s, not %r" % (_DONGLES_TAKES, dongles), 2)
    if isinstance(dongles, int):
        if dongles < 1:
            raise UsageError("%s; a count is 1 or more, not %d" % (_DONGLES_TAKES, dongles), 2)
        free = [d for d in list_dongles(env=env) if d.get("state") == "free"]
        if len(free) < dongles:
            raise QuillmarkError("%d dongles asked for, %d free: %s" % (
                dongles, len(free), ", ".join(d.get("serial") or "?" for d in free) or "none"))
        return [d["port"] or d["serial"] for d in free[:dongles]]
    if isinstance(dongles, str):
        names = [dongles]
    elif isinstance(dongles, Sequence) and all(isinstance(d, str) for d in dongles):
        names = list(dongles)
    else:
        raise UsageError("%s, not %r" % (_DONGLES_TAKES, dongles), 2)
    if not names or not all(names) or any("," in n for n in names):
        raise UsageError("%s, not %r" % (_DONGLES_TAKES, dongles), 2)
    return names


def flash(path: Optional[StrPath] = None, dongles: Dongles = None,
          checksum: Optional[str] = None, attempts: Optional[int] = None,
          record: Union[None, StrPath, Sequence[StrPath]] = None,
          meta: Optional[Mapping[str, str]] = None, on_event: Optional[EventCallback] = None, *,
          nad: Optional[int] = None, yes: bool = False, reset: bool = False,
          settings: Optional[StrPath] = None, expect_target: Optional[str] = None,
          read_serial: bool = False, unit: Optional[str] = None,
          recipe: Optional[StrPath] = None,
          env: Optional[Mapping[str, str]] = None) -> List[Result]:
    """Downloads `path`, or what the recipe file `recipe` names; one Result per dongle.

    dongles: None for the first free dongle; a count (that many free dongles, in port order);
    "all"; or serials and port paths. More than one is a gang, one process per dongle.
    KeyboardInterrupt aborts the run cleanly (every device closed, records written) and is
    raised again once the tool has ended; a further Ctrl-C meanwhile changes nothing.
    expect_target: "SUPPLIER:FUNCTION[:VARIANT]" in hex; another target is refused before
    anything is erased (result "wrong target", exit code 10). read_serial: also read the
    target's serial number into the record; unit: the serial number scanned for it, which a
    target with another one is refused for. Each Result carries the record's fields, the
    target's identity (target_supplier, ...) and serial among them.

    recipe: the line's recipe (TOML) in place of `path`: the firmware beside it, checked against
    its SHA-256 before anything is erased, the target, the checksum word, the attempts, the reset
    and the per-unit data patched into each unit's image. The tool reads and checks it: what it
    fixes (checksum, attempts, reset, expect_target, read_serial) given beside it is a
    UsageError that names the option. Each Result then carries the recipe's name (recipe), its
    file's hash (recipe_sha256), the image as programmed (image_sha256) and each patch's address
    and value (patches).
    """
    if checksum is not None and checksum not in _vocab.CHECKSUMS:
        raise UsageError("checksum is %s, not %r" % (" or ".join(_vocab.CHECKSUMS), checksum), 2)
    if path is None and recipe is None:
        raise UsageError("flash needs a firmware file or a recipe", 2)
    # Beside a recipe, the tool refuses what it fixes, by name: passed on as given.
    args = ["flash", "--"] + ([] if path is None else [os.fspath(path)])
    options: List[str] = []
    if recipe is not None:
        options += ["--recipe", os.fspath(recipe)]
    if dongles is not None:
        options += ["--dongles", ",".join(_dongle_names(dongles, env))]
    if checksum is not None:
        options += ["--checksum", checksum]
    if attempts is not None:
        options += ["--attempts", str(attempts)]
    if nad is not None:
        options += ["--nad", str(nad)]
    if yes:
        options.append("--yes")
    if reset:
        options.append("--reset")
    if expect_target is not None:
        options += ["--expect-target", expect_target]
    if read_serial:
        options.append("--read-serial")
    if unit is not None:
        options += ["--unit", unit]
    _common(options, record, meta, settings)
    collected, run = _collect(options + args, on_event, env)
    if run.exit_code is not None and run.exit_code < 0:
        raise _refused(run)
    results: Dict[Optional[str], Result] = {}  # run id -> its Result
    last_of_dongle: Dict[Any, Result] = {}  # the last attempt's, per dongle, in order
    summary: Optional[Event] = None
    for event in collected:
        if not isinstance(event, dict):
            continue
        if event["event"] == "result":
            result = Result.from_event(event)
            results[result.run_id] = result
            last_of_dongle[result.dongle_port or result.dongle_serial] = result
        elif event["event"] == "summary" and isinstance(event.get("dongles"), list):
            summary = event
    if summary is not None:
        out = []
        for row in summary["dongles"]:
            if not isinstance(row, dict):
                raise MalformedEvent("a summary row is %r" % (row,))
            from_row = Result.from_summary_row(row)
            kept = results.get(from_row.run_id) if from_row.run_id else None
            if kept is None and len(summary["dongles"]) == 1 and len(last_of_dongle) == 1:
                kept = list(last_of_dongle.values())[0]  # a single run's summary
            if kept is None:
                kept = from_row
            else:
                # The summary's code is the dongle's process's: 1 when a store failed it.
                kept.exit_code = from_row.exit_code
                kept.cause = kept.cause or from_row.cause
                kept.dongle_serial = kept.dongle_serial or from_row.dongle_serial
                kept.dongle_port = kept.dongle_port or from_row.dongle_port
            out.append(kept)
        if out:
            return out
    if last_of_dongle:
        result = list(last_of_dongle.values())[-1]
        if run.exit_code is not None:
            result.exit_code = run.exit_code  # 1 when a store could not take a good run
        return [result]
    raise _refused(run)


def _one_run(args: List[str], env: Optional[Mapping[str, str]]) -> Dict[str, Event]:
    collected, run = _collect(args, None, env)
    answer: Dict[str, Event] = {}
    for event in collected:
        if isinstance(event, dict):
            answer.setdefault(event["event"], event)
            if event["event"] == "result":
                answer["result"] = event
    if "result" not in answer or (run.exit_code is not None and run.exit_code < 0):
        raise _refused(run)
    return answer


def info(path: StrPath, *, env: Optional[Mapping[str, str]] = None) -> Dict[str, Any]:
    """What flash would take from `path`, touching no device: the file's hash, format and pages
    (start), the figures and page-0 words (info; absent when refused), the outcome (result)."""
    answer = _one_run(["info", "--", os.fspath(path)], env)
    start = answer.get("start", {})
    figures = answer.get("info")
    outcome = Result.from_event(answer["result"])
    return {
        "file": typed(start, "file", str, "the start event"),
        "sha256": typed(start, "sha256", str, "the start event"),
        "format": typed(start, "format", str, "the start event"),
        "ok": outcome.ok,
        "figures": {k: v for k, v in figures.items()
                    if k not in ("v", "event", "time", "run_id")} if figures else None,
        "result": outcome,
    }


def list_dongles(*, env: Optional[Mapping[str, str]] = None) -> List[Dict[str, str]]:
    """The attached FTDI devices: serial, description, port, state (free or busy)."""
    collected, run = _collect(["list"], None, env)
    if run.exit_code != 0 or not collected or not isinstance(collected[0], list):
        raise _refused(run)
    out = []
    for row in collected[0]:
        if not isinstance(row, dict):
            raise MalformedEvent("a dongle of list is %r" % (row,))
        out.append({k: required(row, k, str, "a dongle of list")
                    for k in ("serial", "description", "port", "state")})
    return out


_FILTERS = {"since": "--since", "until": "--until", "result": "--result",
            "hex_sha256": "--hex-sha256", "dongle": "--dongle", "station": "--station"}


def history(store: StrPath, *, env: Optional[Mapping[str, str]] = None,
            **filters: str) -> List[Dict[str, Any]]:
    """The recorded runs of a station database or the line's server, oldest first; filters are
    since, until, result, hex_sha256, dongle, station."""
    args = ["history", "--record", os.fspath(store)]
    for name, value in filters.items():
        if name not in _FILTERS:
            raise UsageError("history has no filter %r (%s)" % (name, ", ".join(_FILTERS)), 2)
        args += [_FILTERS[name], str(value)]
    collected, run = _collect(args, None, env)
    if run.exit_code != 0:
        raise _refused(run)
    return [e["record"] for e in collected
            if isinstance(e, dict) and e["event"] == "run" and isinstance(e.get("record"), dict)]

