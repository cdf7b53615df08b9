"""Every event of quillmark-cli --json against docs/events.schema.json, for a good flash, each
failure exit code, a refused import, a gang with a dongle pulled, Ctrl-C and the answering
commands; and what the events must say beyond their shape."""

import hashlib
import os
from collections import defaultdict

import pytest

from conftest import SAMPLE_HEX, bench_wrapper, run_cli


def hex_record(kind, address, data):
    body = [len(data), (address >> 8) & 0xFF, address & 0xFF, kind, *data]
    return ":" + "".join("%02X" % b for b in body) + "%02X" % (-sum(body) & 0xFF)


def full_image(path):
    """Every page of the 128 KiB flash, the reserved word left out: a download long enough to
    interrupt."""
    lines = []
    for high in (0, 1):
        lines.append(hex_record(4, 0, [0, high]))
        for low in range(0, 0x10000, 32):
            address = (high << 16) | low
            data = [(address + i) & 0xFF for i in range(32)]
            if address == 0x7E0:
                data[0x18:0x1C] = []  # 0x7F8..0x7FB: the reserved word
                lines.append(hex_record(0, low, data[:0x18]))
                lines.append(hex_record(0, low + 0x1C, data[0x18:]))
                continue
            lines.append(hex_record(0, low, data))
    lines.append(":00000001FF")
    path.write_text("\n".join(lines) + "\n")
    return str(path)


def check_stream(run, validator, gang=False):
    """The shape of every event, and the order and figures a reader relies on."""
    assert run.events, run.err
    for i, event in enumerate(run.events):
        errors = sorted(validator.iter_errors(event), key=str)
        assert not errors, "event %d %s: %s" % (i, event, errors[0].message)
    runs = defaultdict(list)
    for event in run.events:
        if "run_id" in event and event["event"] != "run":
            runs[event["run_id"]].append(event)
    for run_id, events in runs.items():
        names = [e["event"] for e in events]
        assert names[0] == "start", names
        assert names[-1] == "result", names
        assert names.count("start") == 1 and names.count("result") == 1, names
        if gang:
            dongles = {(e["dongle"]["serial"], e["dongle"]["port"]) for e in events}
            assert len(dongles) == 1 and None not in next(iter(dongles)), dongles
    for p in run.of("progress"):
        # The checksum word is the download's last step: the last page is not yet 100 %.
        steps = p["pages"] + (1 if p["phase"] in ("program", "checksum") else 0)
        done = p["page"] + (1 if p["phase"] == "checksum" else 0)
        assert p["percent"] == done * 100 // steps, p
        if p["seconds_left"] is not None:
            assert 0 < done < steps, p
    return runs


def last_result(run):
    results = run.of("result")
    assert results, run.err
    return results[-1]


@pytest.fixture
def bad_checksum_hex(tmp_path):
    path = tmp_path / "bad.hex"
    path.write_text(hex_record(0, 0, [1, 2]) + "\n:0400400011223344" + "52\n:00000001FF\n")
    return str(path)


def test_good_flash_reports_each_phase_the_bar_and_the_stores(sim, tmp_path, validator):
    record = tmp_path / "runs.jsonl"
    run = run_cli(["flash", SAMPLE_HEX, "--checksum", "calc", "--record", str(record)])
    assert run.code == 0, run.err
    check_stream(run, validator)
    start = run.of("start")[0]
    assert (start["command"], start["format"], start["pages"]) == ("flash", "Intel HEX", 4)
    assert [p["phase"] for p in run.of("phase")] == ["connect", "import", "erase", "program",
                                                      "checksum"]
    last = [p for p in run.of("progress") if p["phase"] == "program"][-1]
    assert (last["page"], last["pages"], last["percent"]) == (4, 4, 80)
    done = run.of("progress")[-1]
    assert (done["phase"], done["page"], done["pages"], done["percent"]) == ("checksum", 4, 4, 100)
    result = last_result(run)
    assert (result["result"], result["exit_code"], result["failed_step"]) == ("ok", 0, None)
    assert result["stores"] == [{"store": str(record), "did": "written"}]
    # The event names the run and the hash the record holds.
    stored = record.read_text().splitlines()
    assert len(stored) == 1 and result["run_id"] in stored[0]
    assert start["sha256"] in stored[0]
    # What is for people went to standard error.
    assert "Writing Checksum ok" in run.err


@pytest.mark.parametrize("fail, code, word, step", [
    ("erase", 6, "erase failed", "erase"),
    ("program", 7, "programming failed", "program"),
    ("checksum", 8, "checksum word failed", "checksum"),
])
def test_a_failing_step_is_the_result(sim, monkeypatch, validator, fail, code, word, step):
    monkeypatch.setenv("ORVEL_SIM_FAIL", fail)
    run = run_cli(["flash", SAMPLE_HEX])
    assert run.code == code, run.err
    check_stream(run, validator)
    result = last_result(run)
    assert (result["result"], result["exit_code"], result["failed_step"]) == (word, code, step)
    assert result["message"]
    assert any(line["kind"] == "error" for line in run.of("line"))


def test_no_target_and_a_refused_import(sim, monkeypatch, validator, bad_checksum_hex):
    monkeypatch.setenv("ORVEL_SIM_VARIANT", "7")  # a kernel the library does not know
    run = run_cli(["flash", SAMPLE_HEX])
    assert run.code == 4, run.err
    check_stream(run, validator)
    assert (last_result(run)["result"], last_result(run)["failed_step"]) == ("no target",
                                                                              "connect")
    monkeypatch.delenv("ORVEL_SIM_VARIANT")
    run = run_cli(["flash", bad_checksum_hex])
    assert run.code == 5, run.err
    check_stream(run, validator)
    start = run.of("start")[0]
    assert start["pages"] is None  # a file refused has no pages to write
    assert (last_result(run)["result"], last_result(run)["failed_step"]) == ("import refused",
                                                                             "import")
    assert not run.of("progress")
    info = run_cli(["info", bad_checksum_hex])
    assert info.code == 5
    check_stream(info, validator)
    assert not info.of("info")


FIXTURES = os.path.join(os.path.dirname(SAMPLE_HEX), "..", "tests", "firmware", "fixtures")


@pytest.mark.parametrize("name,extra,fmt", [("blink.elf", [], "ELF"),
                                            ("blink.srec", [], "Motorola S-record"),
                                            ("blink.bin", ["--base", "0x800"], "raw binary")])
def test_the_start_names_the_file_given_not_its_private_copy(sim, validator, name, extra, fmt):
    # The library imports an Intel HEX copy of such a file; the start tells of the file itself.
    path = os.path.join(FIXTURES, name)
    with open(path, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    for command in ("flash", "info"):
        run = run_cli([command, path] + extra)
        assert run.code == 0, run.err
        check_stream(run, validator)
        start = run.of("start")[0]
        assert (start["format"], start["pages"], start["sha256"]) == (fmt, 2, digest), command


def test_usb_faults_no_dongle_and_a_target_command(tmp_path, validator, monkeypatch):
    monkeypatch.delenv("ORVEL_DONGLE", raising=False)
    run = run_cli(["flash", SAMPLE_HEX], bench_wrapper(tmp_path, ["--deny"], "deny"))
    assert run.code == 3, run.err
    check_stream(run, validator)
    assert (last_result(run)["result"], last_result(run)["failed_step"]) == ("no dongle",
                                                                             "connect")
    # The dongle goes away once the connect is done: the identifier read fails.
    connect = run_cli(["connect", "--trace"], bench_wrapper(tmp_path, [], "plain"))
    assert connect.code == 0, connect.err
    sent = sum(len(line.split("] >> ", 1)[1].split())
               for line in connect.err.splitlines() if "] >> " in line)
    run = run_cli(["read-id"], bench_wrapper(tmp_path, ["--unplug-after", str(sent)], "pull"))
    assert run.code == 9, run.err
    check_stream(run, validator)
    result = last_result(run)
    assert (result["result"], result["failed_step"]) == ("target command failed", "read-id")
    assert [p["phase"] for p in run.of("phase")] == ["connect", "read-id"]


def test_gang_of_three_with_one_pulled(tmp_path, validator, monkeypatch):
    monkeypatch.delenv("ORVEL_DONGLE", raising=False)
    flash = tmp_path / "f"
    flash.mkdir()
    program = bench_wrapper(tmp_path, ["--dongles", "3", "--flash-dir", str(flash),
                                       "--unplug-after", "3000", "--unplug-serial", "81819789"])
    run = run_cli(["flash", SAMPLE_HEX, "--dongles", "all"], program)
    assert run.code == 7, run.err
    runs = check_stream(run, validator, gang=True)
    assert len(runs) == 3
    (summary,) = run.of("summary")
    assert run.events[-1] is summary
    rows = {d["serial"]: d for d in summary["dongles"]}
    assert sorted(rows) == ["81819788", "81819789", "81819790"]
    assert rows["81819789"]["exit_code"] == 7
    assert rows["81819789"]["result"] == "programming failed"
    assert all(rows[s]["exit_code"] == 0 for s in ("81819788", "81819790"))
    for row in summary["dongles"]:
        (result,) = [r for r in run.of("result") if r["run_id"] == row["run_id"]]
        assert result["dongle"] == {"serial": row["serial"], "port": row["port"]}


def test_ctrl_c_aborts_with_its_result(sim, tmp_path, validator):
    path = full_image(tmp_path / "full.hex")
    record = tmp_path / "runs.jsonl"
    run = run_cli(["flash", path, "--record", str(record)],
                  interrupt_when=lambda e: e["event"] == "progress" and e["phase"] == "program"
                  and e["page"] == 2)
    assert run.code == 130, run.err
    check_stream(run, validator)
    result = last_result(run)
    assert (result["result"], result["exit_code"], result["failed_step"]) == ("aborted", 130,
                                                                              "program")
    assert result["stores"] == [{"store": str(record), "did": "written"}]
    # The result is the run's last word; the summary after it ends the stream.
    assert run.events[-2] is result and run.events[-1]["event"] == "summary"
    assert run.events[-1]["dongles"][0]["run_id"] == result["run_id"]


def test_question_and_the_answering_commands(sim, tmp_path, validator):
    run = run_cli(["connect", "--nad", "5", "--yes"])
    check_stream(run, validator)
    (question,) = run.of("question")
    assert (question["nad"], question["answer"], question["answered_by"]) == (5, "yes", "--yes")
    run = run_cli(["connect", "--nad", "5"])
    (question,) = run.of("question")
    assert (question["answer"], question["answered_by"]) == ("no", "no terminal")

    info = run_cli(["info", SAMPLE_HEX])
    assert info.code == 0
    check_stream(info, validator)
    (figures,) = info.of("info")
    assert (figures["pages"], figures["imported_bytes"], figures["in_range"]) == (4, 4612, True)

    dongle = run_cli(["dongle"])
    assert dongle.code == 0, dongle.err
    check_stream(dongle, validator)
    assert dongle.of("dongle")[0]["identification"]

    read = run_cli(["read-id"])
    assert read.code == 0, read.err
    check_stream(read, validator)
    assert len(read.of("identifier")[0]["bytes"]) == 5

    db = tmp_path / "station.db"
    assert run_cli(["flash", SAMPLE_HEX, "--record", str(db)]).code == 0
    history = run_cli(["history", "--record", str(db)])
    assert history.code == 0, history.err
    check_stream(history, validator)
    (row,) = history.of("run")
    assert (row["record"]["result"], row["record"]["pages"]) == ("ok", 4)


def test_list_keeps_its_array(tmp_path, monkeypatch):
    monkeypatch.delenv("ORVEL_DONGLE", raising=False)
    run = run_cli(["list"], bench_wrapper(tmp_path, ["--dongles", "2"]))
    assert run.code == 0, run.err
    assert len(run.events) == 1 and [d["serial"] for d in run.events[0]] == ["81819788",
                                                                             "81819789"]
