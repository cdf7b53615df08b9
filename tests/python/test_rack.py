"""A test rack: three targets flashed at once from pytest. Run it behind emulated dongles:

    build/bin/usb-bench --dongles 3 -- python3 -m pytest tests/python/test_rack.py

or with real dongles attached. The README shows this file."""

import os

import quillmark

FIRMWARE = os.environ.get("RACK_FIRMWARE", "build/bin/sample.hex")


def test_every_unit_takes_the_firmware():
    progress = {}

    def watch(event):
        if event["event"] == "progress":
            progress[event["dongle"]["serial"]] = event["percent"]

    results = quillmark.flash(FIRMWARE, dongles="all", checksum="calc", on_event=watch,
                              meta={"rack": "R1"})
    assert len(results) == 3
    for unit in results:
        assert unit.ok, (unit.dongle_serial, unit.result, unit.failed_step, unit.message)
        assert progress[unit.dongle_serial] == 100
    assert len({unit.dongle_port for unit in results}) == 3
