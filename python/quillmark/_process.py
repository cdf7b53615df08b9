"""One process of quillmark-cli with --json: its events as they come, one JSON object per line and
never prose, its warnings to the logger, its end, and Ctrl-C passed on so it ends cleanly."""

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
from typing import Any, Callable, Dict, Iterator, List, Mapping, Optional, Sequence, Tuple

from quillmark import _paths
from quillmark._results import CliNotFound, MalformedEvent, QuillmarkError, UsageError

Event = Dict[str, Any]
EventCallback = Callable[[Event], None]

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

