"""What the Python tests share: the built tool, usb-bench, the schema, and runs of the tool with
their events and exit code. CTest names the built files in the environment."""

import json
import os
import signal
import subprocess
from pathlib import Path

import jsonschema
import pytest

CLI = os.environ.get("QUILLMARK_CLI", "")
USB_BENCH = os.environ.get("QUILL_USB_BENCH", "")
SAMPLE_HEX = os.environ.get("QUILL_SAMPLE_HEX", "")
SCHEMA = Path(__file__).resolve().parents[2] / "docs" / "events.schema.json"


@pytest.fixture(scope="session")
def validator():
    schema = json.loads(SCHEMA.read_text(encoding="utf-8"))
    jsonschema.Draft7Validator.check_schema(schema)
    return jsonschema.Draft7Validator(schema)


@pytest.fixture
def sim(tmp_path, monkeypatch):
    """The simulated bench, its flash in a file of the test's own."""
    flash = tmp_path / "flash.bin"
    for name in ("ORVEL_SIM_FAIL", "ORVEL_SIM_VARIANT", "ORVEL_SIM_REALTIME", "QUILL_RECORD",
                 "ORVEL_DONGLE_SERIAL", "ORVEL_DONGLE_PORT"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("ORVEL_DONGLE", "sim")
    monkeypatch.setenv("ORVEL_SIM_FLASH", str(flash))
    monkeypatch.setenv("XDG_CONFIG_HOME", str(tmp_path / "config"))
    return flash


def bench_wrapper(tmp_path, options, name="bench-cli"):
    """A program that runs the tool behind usb-bench with `options`: what QUILLMARK_CLI names
    for tests of the usb path."""
    script = tmp_path / name
    quoted = " ".join("'%s'" % o for o in [USB_BENCH, *options, "--", CLI])
    script.write_text("#!/bin/sh\nexec %s \"$@\"\n" % quoted)
    script.chmod(0o755)
    return str(script)


class Run:
    def __init__(self, proc_out: bytes, err: bytes, code: int):
        self.raw = proc_out.decode("utf-8")
        self.err = err.decode("utf-8", "replace")
        self.code = code
        self.events = [json.loads(line) for line in self.raw.splitlines()]

    def of(self, name):
        return [e for e in self.events if isinstance(e, dict) and e["event"] == name]


def run_cli(args, program=None, interrupt_when=None, timeout=240):
    """Runs the tool with --json; `interrupt_when(event)` true sends Ctrl-C once."""
    proc = subprocess.Popen([program or CLI, "--json", *args], stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if interrupt_when is None:
        out, err = proc.communicate(timeout=timeout)
        return Run(out, err, proc.returncode)
    lines = []
    sent = False
    for raw in proc.stdout:
        lines.append(raw)
        if not sent and interrupt_when(json.loads(raw)):
            proc.send_signal(signal.SIGINT)
            sent = True
    err = proc.stderr.read()
    proc.wait(timeout=timeout)
    assert sent, "the event to interrupt at never came"
    return Run(b"".join(lines), err, proc.returncode)
