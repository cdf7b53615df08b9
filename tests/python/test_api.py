"""quillmark.flash, info, list_dongles and history over the built tool and the simulated bench;
quillmark.core over the built library."""

import json
import logging
import os
import signal
import subprocess
import sys
import time

import pytest

import quillmark
from quillmark import core
from conftest import CLI, SAMPLE_HEX, bench_wrapper
from test_events import full_image, hex_record


needs_core = pytest.mark.skipif(bool(os.environ.get("QUILL_PYTHON_NO_CORE")),
                                reason="the sanitized library cannot be loaded into python")


@pytest.fixture
def tool(monkeypatch):
    monkeypatch.setenv("QUILLMARK_CLI", CLI)


def test_flash_gives_results_and_every_event(sim, tool, tmp_path):
    seen = []
    record = tmp_path / "runs.jsonl"
    (result,) = quillmark.flash(SAMPLE_HEX, checksum="calc", record=str(record),
                                meta={"order": "WO-4711"}, on_event=seen.append)
    assert result.ok and (result.result, result.exit_code, result.failed_step) == ("ok", 0, None)
    assert result.duration_s > 0
    stored = json.loads(record.read_text())
    assert stored["run_id"] == result.run_id and stored["meta"] == {"order": "WO-4711"}
    names = [e["event"] for e in seen]
    assert names[0] == "start" and names[-2:] == ["result", "summary"], names
    assert {e["run_id"] for e in seen[:-1]} == {result.run_id}


def test_the_unit_is_named_and_a_wrong_one_refused(sim, tool, tmp_path):
    record = tmp_path / "runs.jsonl"
    (good,) = quillmark.flash(SAMPLE_HEX, record=str(record), expect_target="003A:4D30",
                              read_serial=True, unit="0001E240")
    assert good.ok, good.message
    assert (good.record["target_supplier"], good.record["target_function"],
            good.record["target_variant"], good.record["target_serial"],
            good.record["unit"]) == ("003A", "4D30", "00", "0001E240", "0001E240")
    (wrong,) = quillmark.flash(SAMPLE_HEX, expect_target="003A:4D31", attempts=3)
    assert (wrong.result, wrong.exit_code, wrong.failed_step, wrong.attempt) == (
        "wrong target", 10, "target check", 1)
    (other,) = quillmark.flash(SAMPLE_HEX, read_serial=True, unit="0001E241")
    assert (other.result, other.exit_code) == ("wrong target", 10)
    assert "0001E240" in other.message


def test_a_store_that_cannot_take_the_run_is_named(sim, tool, tmp_path):
    good, lost = tmp_path / "runs.jsonl", tmp_path / "no such folder" / "runs.jsonl"
    (result,) = quillmark.flash(SAMPLE_HEX, record=[str(good), str(lost)])
    # The target took the file; the exit code says a record is missing, the stores say where.
    assert (result.result, result.exit_code) == ("record failed", 1)
    assert result.stores == [{"store": str(good), "did": "written"},
                             {"store": str(lost), "did": "failed"}]
    assert json.loads(good.read_text())["run_id"] == result.run_id


@pytest.mark.parametrize("fail, code, step", [("erase", 6, "erase"), ("checksum", 8, "checksum")])
def test_a_failed_download_is_a_result(sim, tool, monkeypatch, fail, code, step):
    monkeypatch.setenv("ORVEL_SIM_FAIL", fail)
    (result,) = quillmark.flash(SAMPLE_HEX, attempts=2)
    # The failure happens once: the second attempt succeeds, the first is in the events.
    assert result.ok and result.attempt == 2
    monkeypatch.setenv("ORVEL_SIM_FAIL", fail)
    (result,) = quillmark.flash(SAMPLE_HEX)
    assert (result.exit_code, result.failed_step, result.ok) == (code, step, False)
    assert result.message


def test_calls_that_cannot_run_raise(sim, tool, monkeypatch, tmp_path):
    with pytest.raises(quillmark.UsageError) as refused:
        quillmark.flash(SAMPLE_HEX, attempts=0)
    assert refused.value.exit_code == 2 and "--attempts" in refused.value.message
    with pytest.raises(quillmark.QuillmarkError):
        quillmark.flash(SAMPLE_HEX, checksum="crc")
    with pytest.raises(quillmark.UsageError):
        quillmark.history(tmp_path / "x.db", colour="red")  # caught before the tool runs
    monkeypatch.setenv("QUILLMARK_CLI", str(tmp_path / "nothing"))
    with pytest.raises(quillmark.CliNotFound):
        quillmark.flash(SAMPLE_HEX)
    monkeypatch.delenv("QUILLMARK_CLI")
    monkeypatch.setenv("PATH", str(tmp_path))
    with pytest.raises(quillmark.CliNotFound):
        quillmark.list_dongles()


def test_keyboard_interrupt_aborts_cleanly_and_is_raised_again(sim, tool, tmp_path):
    path = full_image(tmp_path / "full.hex")
    record = tmp_path / "runs.jsonl"
    seen = []

    def stop_in_programming(event):
        seen.append(event)
        if event["event"] == "progress" and event["phase"] == "program" and event["page"] == 2:
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        quillmark.flash(path, record=str(record), on_event=stop_in_programming)
    stored = json.loads(record.read_text())
    assert (stored["result"], stored["exit_code"], stored["failed_step"]) == ("aborted", 130,
                                                                              "program")
    # The simulated flash is no longer held: the device was closed and the process ended.
    (again,) = quillmark.flash(SAMPLE_HEX)
    assert again.ok


@needs_core
def test_info_agrees_with_the_library(sim, tool, tmp_path):
    answer = quillmark.info(SAMPLE_HEX)
    assert answer["ok"] and answer["format"] == "Intel HEX" and len(answer["sha256"]) == 64
    status, figures = core.import_figures(SAMPLE_HEX)
    assert status.ok, status
    f = answer["figures"]
    assert (f["imported_bytes"], f["pages"], f["highest_address"], f["address_offset"]) == (
        figures.imported_bytes, figures.pages, figures.highest_address, figures.address_offset)
    bad = tmp_path / "reserved.hex"
    bad.write_text(hex_record(0, 0x7F8, [0]) + "\n:00000001FF\n")
    refused = quillmark.info(bad)
    assert not refused["ok"] and refused["figures"] is None
    assert (refused["result"].exit_code, refused["result"].failed_step) == (5, "import")
    assert not core.import_figures(bad)[0].ok


def test_history_filters(sim, tool, tmp_path, monkeypatch):
    db = tmp_path / "station.db"
    (good,) = quillmark.flash(SAMPLE_HEX, record=str(db))
    monkeypatch.setenv("ORVEL_SIM_FAIL", "program")
    (bad,) = quillmark.flash(SAMPLE_HEX, record=str(db))
    runs = quillmark.history(db)
    assert [r["run_id"] for r in runs] == [good.run_id, bad.run_id]
    assert [r["run_id"] for r in quillmark.history(db, result="failed")] == [bad.run_id]


def test_gang_and_list_under_usb_bench(tool, tmp_path, monkeypatch):
    monkeypatch.delenv("ORVEL_DONGLE", raising=False)
    flash = tmp_path / "f"
    flash.mkdir()
    monkeypatch.setenv("QUILLMARK_CLI", bench_wrapper(tmp_path, ["--dongles", "2",
                                                                 "--flash-dir", str(flash)]))
    assert [d["state"] for d in quillmark.list_dongles()] == ["free", "free"]
    results = quillmark.flash(SAMPLE_HEX, dongles="all")
    assert [(r.dongle_serial, r.dongle_port, r.ok) for r in results] == [
        ("81819788", "1-1", True), ("81819789", "1-2", True)]
    assert len({r.run_id for r in results}) == 2
    assert (flash / "81819788.bin").read_bytes() == (flash / "81819789.bin").read_bytes()


@needs_core
def test_core_downloads_what_the_tool_downloads(sim, tool, tmp_path):
    """A download through the library's exports, one call at a time, with a poll callback that
    lets the waits go on, leaves the flash the tool leaves."""
    (by_tool,) = quillmark.flash(SAMPLE_HEX, checksum="calc")
    assert by_tool.ok
    expected = sim.read_bytes()
    sim.unlink()
    lib = core.load()
    assert len(core.Core.EXPORTS) == 15 and lib.dll_info()
    polls = []
    lib.set_callbacks(poll=lambda value, spare: polls.append((value, spare)) and False)
    try:
        assert lib.open_dongle().ok
        assert lib.get_dongle_status().ok
        assert lib.read_dongle_ident().text
        status, variant = lib.init_lin_kernel()
        assert status.ok and variant == "0", status
        assert lib.import_hex(SAMPLE_HEX).ok
        pages = lib.import_info().pages
        erased = 0
        while erased < pages:
            status, count = lib.page_erase()
            assert status.result != 1, status
            erased = pages if status.result == 2 else erased + count
        for _ in range(pages):
            status, _ = lib.page_write()
            assert status.ok, status
        assert lib.write_crc(0).ok
    finally:
        lib.set_callbacks()
        lib.close_dongle()
    assert sim.read_bytes() == expected
    assert polls and set(polls) == {(-1, 0)}


def test_results_are_typed_and_ok_is_the_exit_code(sim, tool, tmp_path):
    good, lost = tmp_path / "runs.jsonl", tmp_path / "no such folder" / "runs.jsonl"
    (result,) = quillmark.flash(SAMPLE_HEX, record=[str(good), str(lost)], read_serial=True,
                                unit="0001E240", meta={"order": "WO-4711"})
    # The target took the file, a store did not: not ok.
    assert (result.result, result.exit_code, result.ok) == ("record failed", 1, False)
    stored = json.loads(good.read_text())
    assert (result.target, result.target_serial, result.unit) == ("003A:4D30:00", "0001E240",
                                                                  "0001E240")
    assert result.hex_sha256 == stored["hex_sha256"] and len(result.hex_sha256) == 64
    assert (result.input_format, result.pages, result.imported_bytes) == ("Intel HEX", 4, 4612)
    assert result.unit_run == stored["unit_run"] and result.meta == {"order": "WO-4711"}
    assert isinstance(result.duration_s, float) and result.last_attempt is True


def test_the_logger_gets_the_status_lines_and_the_warnings(sim, tool, tmp_path, caplog):
    caplog.set_level(logging.INFO, logger="quillmark")
    quillmark.flash(SAMPLE_HEX, record=str(tmp_path / "no such folder" / "runs.jsonl"))
    infos = [r.getMessage() for r in caplog.records if r.levelno == logging.INFO]
    warnings = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    assert "Building up connection..." in infos and "Writing Checksum ok" in infos
    assert any(w.startswith("the record line could not be written") for w in warnings), warnings
    assert all(r.name == "quillmark" for r in caplog.records)


def fake_cli(tmp_path, body, name="fake-cli"):
    script = tmp_path / name
    script.write_text(body)
    script.chmod(0o755)
    return str(script)


# A tool that is not the one this package speaks to is an error, never a result.
@pytest.mark.parametrize("case, body, error, words", [
    ("killed", "#!/bin/sh\necho 'quillmark-cli: Programming...' >&2\nkill -KILL $$\n",
     quillmark.QuillmarkError, "killed by SIGKILL"),
    ("prose", "#!/bin/sh\necho 'Flashing 100%'\n", quillmark.MalformedEvent, "not an event"),
    ("bad result", "#!/bin/sh\necho '{\"event\": \"result\", \"result\": 5, \"exit_code\": 0}'\n",
     quillmark.MalformedEvent, "result is 5"),
    ("no kind", "#!/bin/sh\necho '{\"result\": \"ok\"}'\n", quillmark.MalformedEvent,
     "without an event kind"),
    ("not a program", "\x7fELF\x02garbage", quillmark.CliNotFound, "cannot be started"),
])
def test_a_wrong_tool_raises(tmp_path, monkeypatch, case, body, error, words):
    monkeypatch.setenv("QUILLMARK_CLI", fake_cli(tmp_path, body))
    with pytest.raises(error) as raised:
        quillmark.flash(SAMPLE_HEX)
    assert words in raised.value.message, raised.value.message
    if case == "killed":
        assert raised.value.signal == "SIGKILL" and raised.value.exit_code is None


def test_events_of_unknown_kinds_are_passed_over(tmp_path, monkeypatch):
    result = {"v": 1, "event": "result", "run_id": "r1", "result": "ok", "exit_code": 0,
              "failed_step": None, "message": None, "duration_s": 1, "attempt": 1,
              "dongle_serial": None, "dongle_port": None, "stores": [], "record": None}
    lines = [{"v": 1, "event": "weather", "sky": [1, 2]}, result]
    monkeypatch.setenv("QUILLMARK_CLI", fake_cli(tmp_path, "#!/bin/sh\ncat <<'E'\n%s\nE\n" % (
        "\n".join(json.dumps(e) for e in lines))))
    (r,) = quillmark.flash(SAMPLE_HEX)
    assert r.ok and r.run_id == "r1" and r.duration_s == 1.0
    # A single run that ends with a summary, its row naming no run: the result is still the
    # result event's, with the summary's exit code.
    row = {"serial": None, "port": None, "result": "ok", "exit_code": 1, "failed_step": None,
           "cause": None, "message": None, "duration_s": 1}
    lines.append({"v": 1, "event": "summary", "exit_code": 1, "dongles": [row]})
    monkeypatch.setenv("QUILLMARK_CLI", fake_cli(tmp_path, "#!/bin/sh\ncat <<'E'\n%s\nE\n" % (
        "\n".join(json.dumps(e) for e in lines)), "fake-summary"))
    (r,) = quillmark.flash(SAMPLE_HEX)
    assert (r.run_id, r.exit_code, r.ok) == ("r1", 1, False)


@pytest.mark.parametrize("dongles, words", [
    (5.0, "not 5.0"), (True, "not True"), ([1, 2], "not [1, 2]"), (0, "1 or more"),
    ([], "not []"), ("81819788,1-2", "not '81819788,1-2'"),
])
def test_dongles_of_a_wrong_kind_say_what_they_take(tool, dongles, words):
    with pytest.raises(quillmark.UsageError) as refused:
        quillmark.flash(SAMPLE_HEX, dongles=dongles)
    assert refused.value.message.startswith("dongles takes a count of dongles (3), \"all\"")
    assert words in refused.value.message


def test_a_count_of_dongles_takes_that_many(tool, tmp_path, monkeypatch):
    monkeypatch.delenv("ORVEL_DONGLE", raising=False)
    monkeypatch.setenv("QUILLMARK_CLI", bench_wrapper(tmp_path, ["--dongles", "3"]))
    results = quillmark.flash(SAMPLE_HEX, dongles=2)
    assert [(r.dongle_serial, r.ok) for r in results] == [("81819788", True), ("81819789", True)]
    with pytest.raises(quillmark.QuillmarkError) as short:
        quillmark.flash(SAMPLE_HEX, dongles=4)
    assert short.value.message.startswith("4 dongles asked for, 3 free")


CTRL_C = """
import json, os, signal, sys
import quillmark
record = sys.argv[1]
def watch(event):
    if event["event"] == "progress" and event["phase"] == "program" and event["page"] == 2:
        print("now", flush=True)
try:
    quillmark.flash(sys.argv[2], dongles="all", record=record, on_event=watch)
    outcome = "returned"
except KeyboardInterrupt:
    # A Ctrl-C still on its way once the wrapper has raised is not this test's business.
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
    outcome = "raised"
with open(record) as f:
    stored = [json.loads(line) for line in f]
print(json.dumps({"outcome": outcome, "records": [r["result"] for r in stored]}), flush=True)
os._exit(0)
"""


def test_ctrl_c_again_and_again_waits_for_every_record(tool, tmp_path, monkeypatch):
    """A terminal's Ctrl-C under usb-bench reaches Python twice, and an operator presses it
    again: the wrapper raises only once the tool has written every record."""
    monkeypatch.delenv("ORVEL_DONGLE", raising=False)
    monkeypatch.setenv("QUILLMARK_CLI", bench_wrapper(tmp_path, ["--dongles", "3"]))
    path = full_image(tmp_path / "full.hex")
    record = tmp_path / "runs.jsonl"
    record.touch()
    proc = subprocess.Popen([sys.executable, "-c", CTRL_C, str(record), path],
                            stdout=subprocess.PIPE, text=True)
    assert proc.stdout.readline() == "now\n"
    for _ in range(3):
        proc.send_signal(signal.SIGINT)
        time.sleep(0.005)
    answer = json.loads(proc.stdout.readline())
    assert proc.wait(timeout=60) == 0
    assert answer == {"outcome": "raised", "records": ["aborted"] * 3}


def test_a_gang_whose_record_was_lost_is_not_ok(tool, tmp_path, monkeypatch):
    monkeypatch.delenv("ORVEL_DONGLE", raising=False)
    monkeypatch.setenv("QUILLMARK_CLI", bench_wrapper(tmp_path, ["--dongles", "2"]))
    results = quillmark.flash(SAMPLE_HEX, dongles="all",
                              record=str(tmp_path / "no such folder" / "runs.jsonl"))
    # Each dongle's process said 1: no record was kept.
    assert [(r.result, r.exit_code, r.ok) for r in results] == [("record failed", 1, False)] * 2
    assert all(r.stores[0]["did"] == "failed" and r.target == "003A:4D30:00" for r in results)


def test_the_package_version_is_the_tools():
    banner = subprocess.run([CLI, "--version"], capture_output=True, text=True, check=True)
    assert quillmark.__version__ == banner.stdout.split()[1]
