"""quillmark-cli's commands through its event stream (--json): flash, info, list and history."""

from __future__ import annotations

import os
from typing import Any, Dict, Iterator, List, Mapping, Optional, Sequence, Union

from quillmark import _vocab
from quillmark._process import (Event, EventCallback, _collect, _refused, _Run, find_cli)
from quillmark._results import (CliNotFound, MalformedEvent, QuillmarkError, Result, UsageError,
                                required, typed)

StrPath = Union[str, "os.PathLike[str]"]

# What the package's other modules and users import from here.
__all__ = ["CliNotFound", "Event", "EventCallback", "MalformedEvent", "QuillmarkError", "Result",
           "UsageError", "events", "find_cli", "flash", "history", "info", "list_dongles"]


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
    (start), the SHA-256 of the image a download onto an erased flash programs (image_sha256;
    None when refused), the figures and page-0 words (info; absent when refused), the outcome
    (result)."""
    answer = _one_run(["info", "--", os.fspath(path)], env)
    start = answer.get("start", {})
    figures = answer.get("info")
    outcome = Result.from_event(answer["result"])
    return {
        "file": typed(start, "file", str, "the start event"),
        "sha256": typed(start, "sha256", str, "the start event"),
        "format": typed(start, "format", str, "the start event"),
        "image_sha256": outcome.image_sha256,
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
            "hex_sha256": "--hex-sha256", "image_sha256": "--image-sha256", "dongle": "--dongle",
            "station": "--station"}


def history(store: StrPath, *, env: Optional[Mapping[str, str]] = None,
            **filters: str) -> List[Dict[str, Any]]:
    """The recorded runs of a station database or the line's server, oldest first; filters are
    since, until, result, hex_sha256, image_sha256 (the image as programmed), dongle, station."""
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

