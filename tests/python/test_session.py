"""quillmark.core.Session over the simulated bench. The library builds its bench once per
process, so each download runs in a fresh interpreter of its own."""

import json
import os
import subprocess
import sys
import textwrap

import pytest

import quillmark
from conftest import SAMPLE_HEX
from test_events import full_image

pytestmark = pytest.mark.skipif(bool(os.environ.get("QUILL_PYTHON_NO_CORE")),
                                reason="the sanitized library cannot be loaded into python")

# Runs `body` with `session` open and `log` holding the logger's records; prints what `body`
# leaves in `out` as JSON.
PROLOGUE = """
import json, logging, sys
from quillmark import core
records = []
class Keep(logging.Handler):
    def emit(self, record):
        records.append([record.levelname, record.getMessage()])
logging.getLogger("quillmark").addHandler(Keep())
logging.getLogger("quillmark").setLevel(logging.DEBUG)
out = {}
def result_of(r):
    return {k: getattr(r, k) for k in ("result", "exit_code", "failed_step", "message", "cause",
            "ok", "page0_kept", "target", "target_serial", "pages", "hex_sha256", "variant")}
"""


def in_process(body, env=None):
    script = PROLOGUE + textwrap.dedent(body) + "\nout['log'] = records\nprint(json.dumps(out))\n"
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          env={**os.environ, **(env or {})}, timeout=120)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout.splitlines()[-1]), proc.stderr


def page0_word(flash):
    return flash.read_bytes()[0x7FC:0x800]


def test_flash_leaves_the_image_the_tool_leaves(sim, tmp_path, monkeypatch):
    monkeypatch.setenv("QUILLMARK_CLI", os.environ["QUILLMARK_CLI"])
    (by_tool,) = quillmark.flash(SAMPLE_HEX, checksum="calc")
    assert by_tool.ok
    reference = sim.read_bytes()
    sim.unlink()
    out, stderr = in_process("""
        seen = []
        with core.Session() as session:
            out["connection"] = list(session.connect())
            identity = session.identify(serial=True)
            out["identity"] = [str(identity), identity.serial]
            r = session.flash(sys.argv[0] if False else %r, checksum="calc",
                              progress=lambda page, pages, phase: seen.append([page, pages, phase]))
        out["result"] = result_of(r)
        out["seen"] = seen
    """ % SAMPLE_HEX)
    assert sim.read_bytes() == reference
    assert out["connection"][:2] == ["0", 127] and out["connection"][2]
    assert out["identity"] == ["003A:4D30:00", 0x1E240]
    assert out["result"] == {"result": "ok", "exit_code": 0, "failed_step": None,
                             "message": None, "cause": None, "ok": True, "page0_kept": False,
                             "target": "003A:4D30:00", "target_serial": "0001E240", "pages": 4,
                             "hex_sha256": by_tool.hex_sha256, "variant": "0"}
    phases = [(phase, page) for page, pages, phase in out["seen"]]
    assert phases == [("erase", p) for p in range(5)] + [("program", p) for p in range(5)] + [
        ("checksum", 0), ("checksum", 1)]
    infos = [m for level, m in out["log"] if level == "INFO"]
    assert "Connected to Zorva K30" in infos and infos[-1] == "Writing Checksum ok"
    assert stderr == ""


# Each way a download stops before its end leaves the page-0 word as the erase left it: a word
# written after a failed or stopped page would make a half-written image start.
@pytest.mark.parametrize("case, env, body, expected", [
    ("programming fails", {"ORVEL_SIM_FAIL": "program"}, "r = session.flash(HEX)",
     ("programming failed", 7, "program", "verify mismatch")),
    ("checksum mismatch", {"ORVEL_SIM_FAIL": "checksum"}, "r = session.flash(HEX)",
     ("checksum word failed", 8, "checksum", "verify mismatch")),
    ("progress says stop", {}, "r = session.flash(HEX, progress=lambda p, n, phase: "
     "not (phase == 'program' and p == 2))", ("aborted", 130, "program", None)),
    ("progress stops before the word", {}, "r = session.flash(HEX, progress=lambda p, n, phase: "
     "phase != 'checksum')", ("aborted", 130, "checksum", None)),
])
def test_a_stopped_download_never_writes_the_page0_word(sim, tmp_path, case, env, body,
                                                        expected):
    path = full_image(tmp_path / "full.hex")
    out, stderr = in_process("""
        HEX = %r
        with core.Session() as session:
            %s
        out["result"] = result_of(r)
    """ % (path, body), env)
    r = out["result"]
    assert (r["result"], r["exit_code"], r["failed_step"]) == expected[:3], r
    assert not r["ok"] and r["message"]
    if expected[3]:
        assert r["cause"] == expected[3]
    if case != "checksum mismatch":
        assert page0_word(sim) == b"\xff" * 4, case
    # The library's notices went to the logger, not to standard error.
    assert stderr == ""
    if case == "programming fails":  # the library's box for the page
        assert any(level == "WARNING" and "Orvel-Kernel" in m for level, m in out["log"]), out


def test_a_raising_progress_callback_is_raised_after_a_clean_stop(sim, tmp_path):
    path = full_image(tmp_path / "full.hex")
    out, _ = in_process("""
        def watch(page, pages, phase):
            if phase == "program" and page == 1:
                raise RuntimeError("rack door opened")
        with core.Session() as session:
            try:
                session.flash(%r, progress=watch)
            except RuntimeError as error:
                out["raised"] = str(error)
        # The link was left clean: the next download runs to its end.
        with core.Session() as session:
            out["again"] = session.flash(%r).ok
    """ % (path, SAMPLE_HEX))
    assert out["raised"] == "rack door opened" and out["again"]


def test_refused_files_never_reach_the_target(sim, tmp_path):
    empty = tmp_path / "empty.hex"
    empty.write_text(":00000001FF\n")
    high = tmp_path / "high.hex"
    high.write_text(":020000040002F8\n:0100000055AA\n:00000001FF\n")
    out, _ = in_process("""
        with core.Session() as session:
            out["missing"] = result_of(session.flash(%r))
            out["empty"] = result_of(session.flash(%r))
            out["high"] = result_of(session.flash(%r))
    """ % (str(tmp_path / "nope.hex"), str(empty), str(high)))
    assert out["missing"]["message"] == "cannot read %s: No such file or directory" % (
        tmp_path / "nope.hex")
    for case in ("missing", "empty", "high"):
        assert (out[case]["result"], out[case]["exit_code"]) == ("import refused", 5), out[case]
    assert not sim.exists() or page0_word(sim) == b"\xff" * 4


def test_no_dongle_is_a_link_error(sim, tmp_path):
    out, _ = in_process("""
        try:
            with core.Session() as session:
                pass
        except core.LinkError as error:
            out["error"] = [error.exit_code, error.result, error.step]
    """, {"ORVEL_DONGLE": "usb", "ORVEL_DONGLE_SERIAL": "NOSUCH"})
    assert out["error"] == [3, "no dongle", "connect"]


def test_ctrl_c_stops_the_wait_under_way_and_is_raised_after_it(sim, tmp_path):
    path = full_image(tmp_path / "full.hex")
    out, stderr = in_process("""
        import os, signal, threading, time
        pages = []
        with core.Session() as session:
            session.connect()
            timer = threading.Timer(1.5, os.kill, (os.getpid(), signal.SIGINT))
            started = time.monotonic()
            timer.start()
            try:
                session.flash(%r, progress=lambda page, n, phase: pages.append(phase))
            except KeyboardInterrupt:
                out["stopped_after"] = time.monotonic() - started
            # The link is left usable: the target still answers.
            out["again"] = str(session.identify())
        out["phases"] = sorted(set(pages))
    """ % path, {"ORVEL_SIM_REALTIME": "1"})
    # At bus pace the whole image takes minutes: the stop came inside a page's wait.
    assert 1.5 <= out["stopped_after"] < 20, out
    assert "checksum" not in out["phases"]
    assert out["again"] == "003A:4D30:00"
    assert page0_word(sim) == b"\xff" * 4
