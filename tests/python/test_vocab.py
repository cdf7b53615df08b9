"""The package's words are the tool's: quillmark._vocab is generated from the C++ tables (and held
equal to them there); here the package and the event schema are held to it."""

import copy
import dataclasses

import pytest

import quillmark
from quillmark import _vocab
from quillmark._cli import Result, UsageError

from conftest import SAMPLE_HEX, run_cli


def test_result_names_the_fields_a_result_event_carries():
    # Beside the record's fields: the run id of every event, what the stores did, the record.
    names = {f.name for f in dataclasses.fields(Result)}
    assert names == set(_vocab.RESULT_EVENT_FIELDS) | {"run_id", "stores", "record"}
    assert set(_vocab.RESULT_EVENT_FIELDS) <= set(_vocab.RECORD_FIELDS)


@pytest.mark.parametrize("name", ["crc", "CALC", "", "2"])
def test_flash_refuses_a_checksum_the_tool_does_not_name(name):
    assert name not in _vocab.CHECKSUMS
    with pytest.raises(UsageError):
        quillmark.flash(SAMPLE_HEX, checksum=name)


@pytest.mark.parametrize("name", _vocab.CHECKSUMS)
def test_flash_takes_every_checksum_the_tool_names(sim, name):
    (result,) = quillmark.flash(SAMPLE_HEX, checksum=name)
    assert result.ok, result
    assert result.record["checksum"] == name


def test_the_schema_takes_a_wrong_target_and_refuses_a_word_that_disagrees(sim, validator):
    run = run_cli(["flash", SAMPLE_HEX, "--expect-target", "003A:4D31"])
    wrong = {row[0]: row for row in _vocab.OUTCOMES}[run.code]
    assert wrong[1] == "wrong target", run.err
    (result,) = run.of("result")
    assert (result["result"], result["exit_code"]) == (wrong[2], wrong[0])
    for event in run.events:
        errors = list(validator.iter_errors(event))
        assert not errors, (event, errors[0].message)
    # Each word only with its own codes: ok with 1 (a store did not take a good run), no other.
    for code, _, event_word, _, _ in _vocab.OUTCOMES:
        if event_word is None:
            continue
        for other_code, _, other_word, _, _ in _vocab.OUTCOMES:
            changed = copy.deepcopy(result)
            changed["result"], changed["exit_code"] = event_word, other_code
            agrees = other_word == event_word
            assert validator.is_valid(changed) == agrees, (event_word, other_code)
