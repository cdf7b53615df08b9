// The vocabularies have one owner each: the event schema and the Python package's generated table
// must say what the tables say, so a word added to a table alone fails here.
#include "records/Outcomes.h"
#include "records/Record.h"
#include "records/Stores.h"
#include "runs/Checksums.h"
#include "sequences/Sequences.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace quill::runs {
namespace {

using Json = nlohmann::json;

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

Json Schema() {
    const Json schema =
        Json::parse(ReadFile(QUILL_SOURCE_DIR "/docs/events.schema.json"), nullptr, false);
    EXPECT_TRUE(schema.is_object());
    return schema;
}

std::set<std::string> Words(const Json& list) {
    std::set<std::string> out;
    for (const Json& w : list) {
        out.insert(w.is_string() ? w.get<std::string>() : w.dump());
    }
    return out;
}

std::string Quoted(std::string_view text) {
    return Json(std::string(text)).dump();
}

std::string PythonBool(bool b) {
    return b ? "True" : "False";
}

// The kind a record field's value takes when not null, as the Python package names it.
std::string_view KindName(records::FieldValue::Kind kind) {
    using K = records::FieldValue::Kind;
    switch (kind) {
    case K::Null:
        return "null";
    case K::Text:
        return "text";
    case K::Integer:
        return "integer";
    case K::Real:
        return "real";
    case K::Object:
        return "object";
    case K::Boolean:
        return "boolean";
    }
    return "?";
}

// What python/quillmark/_vocab.py must hold, made from the tables.
std::string PythonVocabulary() {
    std::string py =
        "\"\"\"The tool's words as its own tables hold them: how a run ends, the checksum choices, "
        "the\nrecord's fields. Generated from the C++ tables; tests/runs/VocabularyTest.cpp fails "
        "when they\ndiffer and prints this file anew.\"\"\"\n\n"
        "# (exit code, result word, the word its result event carries or None, class, retryable)\n"
        "OUTCOMES = (\n";
    for (const records::OutcomeRow& row : records::kOutcomes) {
        py += "    (" + std::to_string(row.code) + ", " + Quoted(row.word) + ", " +
              (row.eventWord.empty() ? "None" : Quoted(row.eventWord)) + ", " +
              Quoted(records::ClassName(row.kind)) + ", " + PythonBool(row.retryable) + "),\n";
    }
    py += ")\n\n# The result word of an exit code the table does not know, and history's word for "
          "any failure.\nANY_FAILURE = " +
          Quoted(records::kAnyFailureWord) + "\n\n# (cause, class)\nCAUSES = (\n";
    for (const records::CauseRow& row : records::kCauses) {
        py += "    (" + Quoted(row.word) + ", " + Quoted(records::ClassName(row.kind)) + "),\n";
    }
    py += ")\n\nCHECKSUMS = (";
    for (size_t i = 0; i < std::size(kChecksumNames); ++i) {
        py += (i ? ", " : "") + Quoted(kChecksumNames[i]);
    }
    py += ")\n\n# The run record's fields with the kind of value each holds when not null, in the "
          "order of\n# its JSON line.\nRECORD_FIELDS = (\n";
    for (const records::RecordField& f : records::kRecordFields) {
        py += "    (" + Quoted(f.name) + ", " + Quoted(KindName(f.kind)) + "),\n";
    }
    py += ")\n\n# The record's fields a result event names beside the whole record.\n"
          "RESULT_EVENT_FIELDS = (\n";
    for (const records::RecordField& f : records::kRecordFields) {
        if (f.inResultEvent) {
            py += "    " + Quoted(f.name) + ",\n";
        }
    }
    return py + ")\n";
}

TEST(VocabularyTest, ThePythonPackageHoldsTheTables) {
    const std::string path = QUILL_SOURCE_DIR "/python/quillmark/_vocab.py";
    const std::string want = PythonVocabulary();
    EXPECT_EQ(ReadFile(path), want) << path << " should read:\n" << want;
}

TEST(VocabularyTest, TheSchemaNamesEveryResultWordAndExitCode) {
    const Json schema = Schema();
    const Json& d = schema["definitions"];
    std::set<std::string> words{std::string(records::kAnyFailureWord)};
    std::set<std::string> codes;
    std::map<std::string, std::set<std::string>> pairs; // word -> its codes
    for (const records::OutcomeRow& row : records::kOutcomes) {
        if (!row.eventWord.empty()) {
            words.insert(std::string(row.eventWord));
            codes.insert(std::to_string(row.code));
            pairs[std::string(row.eventWord)].insert(std::to_string(row.code));
        }
    }
    const Json* results[] = {
        &d["record"]["properties"]["result"]["enum"],
        &d["result_event"]["properties"]["result"]["enum"],
        &d["summary_event"]["properties"]["dongles"]["items"]["properties"]["result"]["enum"],
    };
    for (const Json* list : results) {
        EXPECT_EQ(Words(*list), words) << list->dump();
    }
    const Json& event = d["result_event"];
    EXPECT_EQ(Words(event["properties"]["exit_code"]["enum"]), codes);
    // The word and the code of one result event agree: each word with its own codes only.
    std::map<std::string, std::set<std::string>> agreed;
    for (const Json& alternative : event["anyOf"]) {
        const Json& p = alternative["properties"];
        agreed[p["result"]["const"].get<std::string>()] = Words(p["exit_code"]["enum"]);
    }
    EXPECT_EQ(agreed, pairs);

    std::set<std::string> causes{"null"};
    for (const records::CauseRow& row : records::kCauses) {
        causes.insert(std::string(row.word));
    }
    EXPECT_EQ(
        Words(d["summary_event"]["properties"]["dongles"]["items"]["properties"]["cause"]["enum"]),
        causes);

    std::set<std::string> checksums(std::begin(kChecksumNames), std::end(kChecksumNames));
    EXPECT_EQ(Words(d["info_event"]["properties"]["page0_words"]["required"]), checksums);
    std::set<std::string> words0;
    for (const auto& [key, value] :
         d["info_event"]["properties"]["page0_words"]["properties"].items()) {
        words0.insert(key);
    }
    EXPECT_EQ(words0, checksums);
}

TEST(VocabularyTest, TheSchemaNamesEveryStepAndRecordField) {
    const Json schema = Schema();
    const Json& d = schema["definitions"];
    std::set<std::string> steps;
    for (int s = static_cast<int>(Step::Connect); s <= static_cast<int>(Step::TargetCheck); ++s) {
        steps.insert(std::string(StepName(static_cast<Step>(s))));
    }
    // A gang's parent names the dongle as the step of a child that could not run; no step: null.
    std::set<std::string> failed = steps;
    failed.insert({"dongle", "null"});
    EXPECT_EQ(Words(d["result_event"]["properties"]["failed_step"]["enum"]), failed);
    EXPECT_EQ(Words(d["summary_event"]["properties"]["dongles"]["items"]["properties"]
                     ["failed_step"]["enum"]),
              failed);
    // Every step but the target check, which runs no library call, has a phase event.
    std::set<std::string> phases = steps;
    phases.erase(std::string(StepName(Step::TargetCheck)));
    EXPECT_EQ(Words(d["phase_event"]["properties"]["phase"]["enum"]), phases);

    // The record's fields of the first schema version are required; none but the table's.
    std::set<std::string> required;
    for (const records::RecordField& f : records::kRecordFields) {
        if (f.since == 1) {
            required.insert(std::string(f.name));
        }
    }
    EXPECT_EQ(Words(d["record"]["required"]), required);
    for (const auto& [key, value] : d["record"]["properties"].items()) {
        EXPECT_LT(records::FieldIndex(key), records::kFieldCount) << key;
    }

    // What each store did; a run the outbox could not take is sent on within the delivery.
    std::set<std::string> did;
    for (const records::StoreDidName& name : records::kStoreDidNames) {
        if (name.did != records::StoreDid::Unqueued) {
            did.insert(std::string(name.word));
        }
    }
    EXPECT_EQ(
        Words(d["result_event"]["properties"]["stores"]["items"]["properties"]["did"]["enum"]),
        did);
}

} // namespace
} // namespace quill::runs
