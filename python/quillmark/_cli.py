"""quillmark-cli through its event stream (--json): one JSON object per line, never prose."""

import json
import os
import shutil
import signal
import subprocess
import threading
from dataclasses import dataclass, field
from quillmark import _paths
from typing import Any, Callable, Dict, Iterator, List, Optional, Sequence, Union

EventCallback = Callable[[Dict[str, Any]], None]


class QuillmarkError(Exception):
    """A call that could not run at all; exit_code is the tool's (None: it did not start)."""

    def __init__(self, message: str, exit_code: Optional[int] = None, stderr: str = ""):
        super().__init__(message)
        self.message = message
        self.exit_code = exit_code
        self.stderr = stderr


class CliNotFound(QuillmarkError):
    """No quillmark-cli on PATH, nor where QUILLMARK_CLI names it."""


class UsageError(QuillmarkError):
    """The tool refused the command line or its settings, or the arguments could not make one
    (exit code 2)."""


@dataclass
class Result:
    """One dongle's run, its fields named as the run record names them."""

    result: str
    exit_code: int
    failed_step: Optional[str] = None
    message: Optional[str] = None
    run_id: Optional[str] = None
    duration_s: Optional[float] = None
    dongle_serial: Optional[str] = None
    dongle_port: Optional[str] = None
    attempt: int = 1
    stores: List[Dict[str, str]] = field(default_factory=list)
    record: Optional[Dict[str, Any]] = None

    @property
    def ok(self) -> bool:
        return self.exit_code == 0

    @classmethod
    def from_event(cls, event: Dict[str, Any]) -> "Result":
        dongle = event.get("dongle") or {}
        return cls(
            result=event["result"],
            exit_code=event["exit_code"],
            failed_step=event.get("failed_step"),
            message=event.get("message"),
            run_id=event.get("run_id"),
            duration_s=event.get("duration_s"),
            dongle_serial=event.get("dongle_serial") or dongle.get("serial"),
            dongle_port=event.get("dongle_port") or dongle.get("port"),
            attempt=event.get("attempt", 1),
            stores=list(event.get("stores", [])),
            record=event.get("record"),
        )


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


class _Run:
    """One process of the tool with --json: its events as they come, its end."""

    def __init__(self, args: Sequence[str], env: Optional[Dict[str, str]] = None):
        command = [find_cli(), "--json", *args]
        full_env = dict(os.environ)
        if env:
            full_env.update(env)
        # A session of its own: the terminal's Ctrl-C reaches Python alone, which passes one on,
        # so the tool aborts cleanly, closes its device and writes its record.
        self.proc = subprocess.Popen(
            command,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            env=full_env,
            start_new_session=True,
        )
        self._stderr: List[bytes] = []
        self._reader = threading.Thread(target=self._read_stderr, daemon=True)
        self._reader.start()
        self.exit_code: Optional[int] = None

    def _read_stderr(self) -> None:
        assert self.proc.stderr is not None
        for chunk in iter(lambda: self.proc.stderr.read(65536), b""):
            self._stderr.append(chunk)

    @property
    def stderr(self) -> str:
        return b"".join(self._stderr).decode("utf-8", "replace")

    def _lines(self) -> Iterator[Any]:
        assert self.proc.stdout is not None
        for raw in self.proc.stdout:
            try:
                yield json.loads(raw)
            except ValueError:
                continue  # not an event: nothing on this stream is read as prose

    def events(self) -> Iterator[Any]:
        try:
            yield from self._lines()
        except BaseException:
            self._abort()
            raise
        self._finish()

    def _abort(self) -> None:
        """Ctrl-C for the tool: its run aborts, closes every device and writes its records."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
        try:
            for _ in self._lines():
                pass
            self._finish()
        except KeyboardInterrupt:
            # A second interrupt: passed on too; the tool still ends only once its record is
            # written, as on a terminal.
            if self.proc.poll() is None:
                self.proc.send_signal(signal.SIGINT)
            self._finish()
            raise

    def _finish(self) -> None:
        self.exit_code = self.proc.wait()
        self._reader.join()
        for stream in (self.proc.stdout, self.proc.stderr):
            if stream is not None:
                stream.close()


def _collect(args: Sequence[str], on_event: Optional[EventCallback] = None,
             env: Optional[Dict[str, str]] = None):
    run = _Run(args, env)
    collected = []
    for event in run.events():
        collected.append(event)
        if on_event is not None and isinstance(event, dict):
            on_event(event)
    return collected, run


def _refused(run: _Run) -> QuillmarkError:
    lines = [line for line in run.stderr.splitlines()
             if line.strip() and not line.startswith("Try '")]
    message = lines[-1] if lines else "quillmark-cli ended with exit code %d" % run.exit_code
    kind = UsageError if run.exit_code == 2 else QuillmarkError
    return kind(message, run.exit_code, run.stderr)


def events(args: Sequence[str], env: Optional[Dict[str, str]] = None) -> Iterator[Dict[str, Any]]:
    """The events of any command line of the tool (--json is added), as they come."""
    run = _Run(args, env)
    yield from run.events()


def _common(args: List[str], record, meta, settings) -> None:
    if record is not None:
        for store in [record] if isinstance(record, (str, os.PathLike)) else record:
            args += ["--record", os.fspath(store)]
    for key, value in (meta or {}).items():
        args += ["--meta", "%s=%s" % (key, value)]
    if settings is not None:
        args += ["--settings", os.fspath(settings)]


def flash(path: Union[str, os.PathLike], dongles: Union[None, str, Sequence[str]] = None,
          checksum: Optional[str] = None, attempts: int = 1,
          record: Union[None, str, Sequence[str]] = None, meta: Optional[Dict[str, str]] = None,
          on_event: Optional[EventCallback] = None, *, nad: Optional[int] = None,
          yes: bool = False, reset: bool = False, settings=None,
          expect_target: Optional[str] = None, read_serial: bool = False,
          unit: Optional[str] = None,
          env: Optional[Dict[str, str]] = None) -> List[Result]:
    """Downloads `path`; one Result per dongle.

    dongles: None for the first free dongle, "all", or serials and port paths (a gang, one
    process per dongle). KeyboardInterrupt aborts the run cleanly (every device closed, records
    written) and is raised again.
    expect_target: "SUPPLIER:FUNCTION[:VARIANT]" in hex; another target is refused before
    anything is erased (result "wrong target", exit code 10). read_serial: also read the
    target's serial number into the record; unit: the serial number scanned for it, which a
    target with another one is refused for. The record names the target in target_supplier,
    target_function, target_variant and target_serial.
    """
    if checksum not in (None, "calc", "dev", "file"):
        raise UsageError("checksum is calc, dev or file, not %r" % (checksum,), 2)
    args = ["flash", "--", os.fspath(path)]
    options: List[str] = []
    gang = dongles is not None
    if gang:
        names = [dongles] if isinstance(dongles, str) else list(dongles)
        if not names:
            raise UsageError("dongles names no dongle", 2)
        options += ["--dongles", ",".join(names)]
    if checksum is not None:
        options += ["--checksum", checksum]
    if attempts != 1:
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
    results = {}  # run id -> Result, the last attempt's per dongle kept in order below
    last_of_dongle: Dict[Any, Result] = {}
    for event in collected:
        if isinstance(event, dict) and event.get("event") == "result":
            result = Result.from_event(event)
            results[result.run_id] = result
            dongle = event.get("dongle")
            last_of_dongle[(dongle or {}).get("port") or (dongle or {}).get("serial")] = result
    summary = next((e for e in collected
                    if isinstance(e, dict) and e.get("event") == "summary"), None)
    if summary is not None:
        out = []
        for d in summary["dongles"]:
            kept = results.get(d.get("run_id")) if d.get("run_id") else None
            if kept is None:
                kept = Result(result=d["result"], exit_code=d["exit_code"],
                              failed_step=d.get("failed_step"), message=d.get("message"),
                              duration_s=d.get("duration_s"), dongle_serial=d.get("serial"),
                              dongle_port=d.get("port"))
            else:
                kept.exit_code = d["exit_code"]
                kept.dongle_serial = kept.dongle_serial or d.get("serial")
                kept.dongle_port = kept.dongle_port or d.get("port")
            out.append(kept)
        if out:
            return out
    elif last_of_dongle:
        result = list(last_of_dongle.values())[-1]
        result.exit_code = run.exit_code  # 1 when a store could not take a good run
        return [result]
    raise _refused(run)


def _one_run(args: List[str], env) -> Dict[str, Any]:
    collected, run = _collect(args, None, env)
    answer: Dict[str, Any] = {}
    for event in collected:
        if isinstance(event, dict):
            answer.setdefault(event.get("event"), event)
            if event.get("event") == "result":
                answer["result"] = event
    if "result" not in answer:
        raise _refused(run)
    return answer


def info(path: Union[str, os.PathLike], *, env: Optional[Dict[str, str]] = None) -> Dict[str, Any]:
    """What flash would take from `path`, touching no device: the file's hash, format and pages
    (start), the figures and page-0 words (info; absent when refused), the outcome (result)."""
    answer = _one_run(["info", "--", os.fspath(path)], env)
    start = answer.get("start", {})
    figures = answer.get("info")
    outcome = Result.from_event(answer["result"])
    return {
        "file": start.get("file"),
        "sha256": start.get("sha256"),
        "format": start.get("format"),
        "ok": outcome.ok,
        "figures": {k: v for k, v in figures.items()
                    if k not in ("v", "event", "time", "run_id")} if figures else None,
        "result": outcome,
    }


def list_dongles(*, env: Optional[Dict[str, str]] = None) -> List[Dict[str, str]]:
    """The attached FTDI devices: serial, description, port, state (free or busy)."""
    collected, run = _collect(["list"], None, env)
    if run.exit_code != 0 or not collected or not isinstance(collected[0], list):
        raise _refused(run)
    return collected[0]


_FILTERS = {"since": "--since", "until": "--until", "result": "--result",
            "hex_sha256": "--hex-sha256", "dongle": "--dongle", "station": "--station"}


def history(store: Union[str, os.PathLike], *, env: Optional[Dict[str, str]] = None,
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
    return [e["record"] for e in collected if isinstance(e, dict) and e.get("event") == "run"]
