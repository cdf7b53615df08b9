// A run's fields as the report reads them and its key under a grouping: what the figures and the
// grouping's words share.
#pragma once

#include "records/report/Report.h"

#include <string>
#include <vector>

namespace quill::records::grouping {

inline constexpr size_t kTime = FieldIndex("time");
inline constexpr size_t kCommand = FieldIndex("command");
inline constexpr size_t kHexFile = FieldIndex("hex_file");
inline constexpr size_t kHexSha256 = FieldIndex("hex_sha256");
inline constexpr size_t kDongle = FieldIndex("dongle");
inline constexpr size_t kResult = FieldIndex("result");
inline constexpr size_t kFailedStep = FieldIndex("failed_step");
inline constexpr size_t kRunId = FieldIndex("run_id");
inline constexpr size_t kStation = FieldIndex("station");
inline constexpr size_t kDongleSerial = FieldIndex("dongle_serial");
inline constexpr size_t kDurationS = FieldIndex("duration_s");
inline constexpr size_t kAttempt = FieldIndex("attempt");
inline constexpr size_t kTargetSupplier = FieldIndex("target_supplier");
inline constexpr size_t kTargetFunction = FieldIndex("target_function");
inline constexpr size_t kTargetVariant = FieldIndex("target_variant");
inline constexpr size_t kUnitRun = FieldIndex("unit_run");
inline constexpr size_t kLastAttempt = FieldIndex("last_attempt");
inline constexpr size_t kTargetSerial = FieldIndex("target_serial");
inline constexpr size_t kUnit = FieldIndex("unit");
inline constexpr size_t kCause = FieldIndex("cause");

inline bool Present(const Fields& f, size_t i) {
    return f[i].kind != FieldValue::Kind::Null;
}

inline const std::string* Text(const Fields& f, size_t i) {
    return f[i].kind == FieldValue::Kind::Text ? &f[i].text : nullptr;
}

inline bool NonEmpty(const Fields& f, size_t i) {
    return f[i].kind == FieldValue::Kind::Text && !f[i].text.empty();
}

// The run's key under `by` in `key` (a buffer used again for every run); false: it has none.
bool KeyOf(const Fields& f, GroupBy by, const std::vector<int>& shifts, std::string& key);

} // namespace quill::records::grouping
