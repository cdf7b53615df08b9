"""flash(recipe=...) on the simulated bench: a real recipe beside a real firmware file, the per-unit
data in the target's flash (ORVEL_SIM_FLASH), the recipe's name and hashes in the Result, and what
a recipe fixes refused beside it."""

import hashlib
import os
import shutil

import pytest

import quillmark
from quillmark import UsageError

from conftest import SAMPLE_HEX, bench_wrapper

NAME = "K30 application 2.3"
SERIAL_AT, COUNTER_AT = 0x1FF00, 0x1FF20


def sha256(path):
    return hashlib.sha256(path.read_bytes()).hexdigest()


def write_recipe(folder, patches, target="", name=NAME):
    """A recipe naming a copy of the sample firmware beside it, by its hash."""
    firmware = folder / "app.hex"
    shutil.copyfile(SAMPLE_HEX, firmware)
    recipe = folder / "line.toml"
    recipe.write_text('name = "%s"\n[firmware]\nfile = "app.hex"\nsha256 = "%s"\n%s'
                      '[download]\nchecksum = "calc"\n%s' % (name, sha256(firmware), target,
                                                             patches), encoding="utf-8")
    return recipe


UNIT_PATCH = ('[[patch]]\naddress = 0x%X\nlength = 16\nvalue = "unit"\nformat = "ascii"\n'
              % SERIAL_AT)
COUNTER_PATCH = ('[[patch]]\naddress = 0x%X\nlength = 4\nvalue = "counter"\nformat = "le32"\n'
                 'start = 1000\n' % COUNTER_AT)


def test_a_unit_patch_writes_the_serial_read_from_the_target(sim, tmp_path, monkeypatch):
    monkeypatch.setenv("ORVEL_SIM_SERIAL", "A1B2C3")
    recipe = write_recipe(tmp_path, UNIT_PATCH, target="[target]\nread_serial = true\n")
    (result,) = quillmark.flash(recipe=recipe, record=tmp_path / "station.db")
    assert result.ok, (result.result, result.message)
    assert (result.recipe, result.recipe_sha256) == (NAME, sha256(recipe))
    assert result.target_serial == "00A1B2C3"
    assert result.patches == {"0x1FF00": "00A1B2C3"}
    flashed = sim.read_bytes()
    assert flashed[SERIAL_AT:SERIAL_AT + 16] == b"00A1B2C3" + bytes(8)
    # The image's hash is that of the bytes as programmed, patch and page-0 word in.
    assert result.image_sha256 == hashlib.sha256(flashed).hexdigest()
    assert result.hex_sha256 == sha256(tmp_path / "app.hex")

    # The same firmware without the recipe: the same pages but for the patch and page 0's word.
    sim.unlink()
    (plain,) = quillmark.flash(SAMPLE_HEX)
    assert plain.ok and plain.recipe is None and plain.patches == {}
    unpatched = sim.read_bytes()
    assert unpatched[SERIAL_AT:SERIAL_AT + 16] == b"\xff" * 16
    page = 2048
    assert flashed[page:SERIAL_AT] == unpatched[page:SERIAL_AT]
    assert plain.image_sha256 != result.image_sha256
    # Onto an erased flash the image is the file's alone, known before any device.
    assert quillmark.info(SAMPLE_HEX)["image_sha256"] == plain.image_sha256 == hashlib.sha256(
        unpatched).hexdigest()


def test_a_counter_patch_counts_over_runs_and_a_failed_units_value_goes_to_the_next(
        sim, tmp_path, monkeypatch):
    recipe = write_recipe(tmp_path, COUNTER_PATCH)
    store = tmp_path / "station.db"  # the station's counter lives in its database

    def run(fail=None):
        if fail:
            monkeypatch.setenv("ORVEL_SIM_FAIL", fail)
        else:
            monkeypatch.delenv("ORVEL_SIM_FAIL", raising=False)
        (result,) = quillmark.flash(recipe=recipe, record=store)
        counter = int.from_bytes(sim.read_bytes()[COUNTER_AT:COUNTER_AT + 4], "little")
        return result, counter

    first, in_flash = run()
    assert first.ok and first.patches == {"0x1FF20": "1000"} and in_flash == 1000
    second, in_flash = run()
    assert second.ok and second.patches == {"0x1FF20": "1001"} and in_flash == 1001
    assert first.image_sha256 != second.image_sha256
    failed, _ = run(fail="program")
    assert (failed.exit_code, failed.patches) == (7, {"0x1FF20": "1002"}), failed.message
    again, in_flash = run()
    assert again.ok and again.patches == {"0x1FF20": "1002"} and in_flash == 1002
    assert [r["patches"] for r in quillmark.history(store)] == [
        {"0x1FF20": v} for v in ("1000", "1001", "1002", "1002")]
    # The image as programmed finds its unit's run, whatever the file.
    by_image = quillmark.history(store, image_sha256=second.image_sha256)
    assert [r["run_id"] for r in by_image] == [second.run_id]


@pytest.mark.parametrize("given, named", [
    ({"checksum": "dev"}, "--checksum"),
    ({"attempts": 2}, "--attempts"),
    ({"reset": True}, "--reset"),
    ({"expect_target": "003A:4D30"}, "--expect-target"),
    ({"read_serial": True}, "--read-serial"),
    ({"path": SAMPLE_HEX}, "names the firmware file"),
])
def test_what_a_recipe_fixes_is_refused_beside_it_by_name(sim, tmp_path, given, named):
    recipe = write_recipe(tmp_path, "")
    with pytest.raises(UsageError, match=named) as refused:
        quillmark.flash(recipe=recipe, **given)
    assert refused.value.exit_code == 2
    assert not sim.exists(), "the bench was reached"


def test_a_recipe_the_tool_cannot_follow_touches_nothing(sim, tmp_path):
    (before,) = quillmark.flash(SAMPLE_HEX)
    assert before.ok
    flashed = sim.read_bytes()
    recipe = write_recipe(tmp_path, COUNTER_PATCH)
    text = recipe.read_text(encoding="utf-8")

    # Another firmware than the recipe's hash names: a result, refused before any erase.
    with open(tmp_path / "app.hex", "a", encoding="ascii") as firmware:
        firmware.write(":00000001FF\n")
    (result,) = quillmark.flash(recipe=recipe)
    assert (result.exit_code, result.result, result.failed_step) == (5, "import refused",
                                                                     "import")
    assert "nothing was erased" in result.message
    assert result.recipe == NAME and result.patches == {}

    # A key the tool does not know: refused with its line.
    recipe.write_text(text.replace("[firmware]", 'colour = "red"\n[firmware]'), encoding="utf-8")
    with pytest.raises(UsageError, match="line 2: unknown key 'colour'"):
        quillmark.flash(recipe=recipe)

    with pytest.raises(UsageError, match="a firmware file or a recipe"):
        quillmark.flash()
    assert sim.read_bytes() == flashed


@pytest.mark.skipif(bool(os.environ.get("QUILL_PYTHON_NO_CORE")),
                    reason="the library is sanitized")
def test_the_in_process_session_refuses_a_recipe_whole(sim, tmp_path):
    from quillmark import core

    recipe = write_recipe(tmp_path, COUNTER_PATCH)
    with core.Session() as session:
        with pytest.raises(UsageError, match=r"quillmark\.flash\(recipe=\.\.\.\)"):
            session.flash(recipe=recipe)
        with pytest.raises(UsageError):
            session.flash(tmp_path / "app.hex", recipe=recipe)
    assert not sim.exists() or set(sim.read_bytes()) == {0xFF}


def test_a_gang_gives_each_unit_its_own_counter_value_and_serial(tmp_path, monkeypatch):
    monkeypatch.delenv("ORVEL_DONGLE", raising=False)
    flash_dir = tmp_path / "flash"
    flash_dir.mkdir()
    monkeypatch.setenv("QUILLMARK_CLI", bench_wrapper(tmp_path, ["--dongles", "3",
                                                                 "--flash-dir", str(flash_dir)]))
    recipe = write_recipe(tmp_path, UNIT_PATCH + COUNTER_PATCH,
                          target="[target]\nread_serial = true\n")
    results = quillmark.flash(recipe=recipe, dongles="all", record=tmp_path / "station.db")
    assert [r.ok for r in results] == [True] * 3, [(r.result, r.message) for r in results]
    counters = set()
    for r in results:
        assert (r.recipe, r.recipe_sha256) == (NAME, sha256(recipe))
        flashed = (flash_dir / ("%s.bin" % r.dongle_serial)).read_bytes()
        assert r.image_sha256 == hashlib.sha256(flashed).hexdigest()
        serial = r.patches["0x1FF00"]
        assert serial == r.target_serial
        assert flashed[SERIAL_AT:SERIAL_AT + 16] == serial.encode().ljust(16, b"\0")
        value = int.from_bytes(flashed[COUNTER_AT:COUNTER_AT + 4], "little")
        assert r.patches["0x1FF20"] == str(value)
        counters.add(value)
    assert counters == {1000, 1001, 1002}
