"""The package's words are the tool's: quillmark._vocab is generated from the C++ tables (and held
equal to them there); here the package and the event schema are held to it."""

import copy
import dataclasses
import typing

import pytest

import quillmark
from quillmark import _vocab
from quillmark._cli import Result, UsageError
from quillmark._results import KIND_TYPES, MalformedEvent

from conftest import SAMPLE_HEX, run_cli


def test_result_names_every_field_of_the_record_with_its_kind():
    # Beside the record's fields: what the stores did, whether page 0 was kept, the record itself.
    names = {f.name for f in dataclasses.fields(Result)}
    record = dict(_vocab.RECORD_FIELDS)
    assert names == set(record) | {"stores", "page0_kept", "record"}
    assert set(_vocab.RESULT_EVENT_FIELDS) <= set(record)
    hints = typing.get_type_hints(Result)
    for name, kind in record.items():
        hint = hints[name]
        if typing.get_origin(hint) is typing.Union:
            (hint,) = [t for t in typing.get_args(hint) if t is not type(None)]
        assert (typing.get_origin(hint) or hint) is KIND_TYPES[kind], (name, kind, hints[name])


def test_a_record_value_of_another_kind_than_the_table_says_is_malformed():
    base = {"event": "result", "result": "ok", "exit_code": 0}
    wrong = {"text": 5, "integer": "5", "real": "1.5", "object": [1], "boolean": "yes"}
    for name, kind in _vocab.RECORD_FIELDS:
        with pytest.raises(MalformedEvent, match=name):
            Result.from_event({**base, "record": {name: wrong[kind]}})
    both = {name: {"text": "x", "integer": 7, "real": 1.5, "object": {"k": "v"},
                   "boolean": True}[kind] for name, kind in _vocab.RECORD_FIELDS}
    result = Result.from_event({**base, "record": both})
    assert result.patches == {"k": "v"} and result.duration_s == 1.5 and result.nad == 7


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
