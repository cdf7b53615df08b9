"""A test rack: three targets flashed at once from pytest, through quillmark-cli and then one
after the other in-process. Run it behind emulated dongles:

    build/bin/usb-bench --dongles 3 -- python3 -m pytest tests/python/test_rack.py

or with real dongles attached. The README shows this file."""

import logging
import os

import quillmark
from quillmark import core

FIRMWARE = os.environ.get("RACK_FIRMWARE", "build/bin/sample.hex")


def test_every_unit_takes_the_firmware(caplog):
    caplog.set_level(logging.INFO, logger="quillmark")
    progress = {}

    def watch(event):
        if event["event"] == "progress":
            progress[event["dongle"]["serial"]] = event["percent"]

    results = quillmark.flash(FIRMWARE, dongles=3, checksum="calc", on_event=watch,
                              meta={"rack": "R1"})
    assert len(results) == 3
    for unit in results:
        assert unit.ok, (unit.dongle_serial, unit.result, unit.failed_step, unit.message)
        assert unit.target == "003A:4D30:00" and unit.meta == {"rack": "R1"}
        assert progress[unit.dongle_serial] == 100
    assert len({unit.dongle_port for unit in results}) == 3
    assert len({unit.batch for unit in results}) == 1  # one gang, one batch
    done = [r for r in caplog.records if r.getMessage().endswith("Writing Checksum ok")]
    assert len(done) == 3


def test_every_unit_takes_the_firmware_in_process(caplog):
    caplog.set_level(logging.INFO, logger="quillmark")
    serials = set()
    for dongle in quillmark.list_dongles():
        pages = []
        with core.Session(dongle["serial"]) as session:
            session.connect()
            identity = session.identify(serial=True)
            result = session.flash(FIRMWARE, checksum="calc",
                                   progress=lambda page, n, phase: pages.append((phase, page)))
        assert result.ok, (dongle["serial"], result.result, result.failed_step, result.message)
        assert str(identity) == result.target == "003A:4D30:00"
        assert pages[-1] == ("checksum", 1)
        serials.add(identity.serial)
    assert len(serials) == 3 and None not in serials
    assert [r.getMessage() for r in caplog.records].count("Writing Checksum ok") == 3
