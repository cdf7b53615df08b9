#include "records/Outcomes.h"

#include <array>

namespace quill::records {

std::string_view CauseWord(Cause cause) {
    static_assert(std::size(kCauses) == static_cast<size_t>(Cause::TargetSilent),
                  "one row per cause, in the enum's order");
    return cause == Cause::None ? std::string_view() : kCauses[static_cast<size_t>(cause) - 1].word;
}

const OutcomeRow* OutcomeOfCode(int code) {
    for (const OutcomeRow& row : kOutcomes) {
        if (row.code == code) {
            return &row;
        }
    }
    return nullptr;
}

const OutcomeRow* OutcomeOfWord(std::string_view word) {
    for (const OutcomeRow& row : kOutcomes) {
        if (row.word == word) {
            return &row;
        }
    }
    return nullptr;
}

std::string_view ResultName(int code) {
    const OutcomeRow* row = OutcomeOfCode(code);
    return row != nullptr ? row->word : kAnyFailureWord;
}

std::span<const std::string_view> ResultWords() {
    static const auto words = [] {
        std::array<std::string_view, std::size(kOutcomes)> all{};
        for (size_t i = 0; i < all.size(); ++i) {
            all[i] = kOutcomes[i].word;
        }
        return all;
    }();
    return words;
}

bool Retryable(int code) {
    const OutcomeRow* row = OutcomeOfCode(code);
    return row != nullptr && row->retryable;
}

OutcomeClass ClassOf(std::string_view result, std::string_view cause) {
    for (const CauseRow& row : kCauses) {
        if (!cause.empty() && row.word == cause) {
            return row.kind;
        }
    }
    const OutcomeRow* row = OutcomeOfWord(result);
    return row != nullptr ? row->kind : OutcomeClass::UnitDefect;
}

std::string SqlResultWord(int code) {
    return "'" + std::string(ResultName(code)) + "'";
}

std::string SqlNoFailureWords() {
    std::string sql;
    bool first = true;
    for (const OutcomeRow& row : kOutcomes) {
        // Only the words a record holds: a row whose runs record another word adds nothing.
        if (row.word != row.eventWord ||
            (row.kind != OutcomeClass::Passed && row.kind != OutcomeClass::Aborted)) {
            continue;
        }
        sql += (first ? "" : ", ") + SqlResultWord(row.code);
        first = false;
    }
    return sql;
}

} // namespace quill::records
