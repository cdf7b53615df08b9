// The wrong-unit guard: which target a run refuses, before anything is erased, and what it says.
#include "runs/RunSession.h"

#include <gtest/gtest.h>

namespace quill::runs {
namespace {

TEST(TargetGuardTest, RefusesAnyTargetItCannotConfirm) {
    const TargetIdentity ecu{0x003A, 0x4D30, 0x00};
    const struct {
        const char* expect;
        const char* unit;
        std::optional<TargetIdentity> identity;
        std::optional<uint32_t> serial;
        const char* says; // "": the run goes on
    } cases[] = {
        {"", "", std::nullopt, std::nullopt, ""},       // any target
        {"003A:4D30", "", ecu, std::nullopt, ""},       // any variant
        {"3a:4d30:0", "", ecu, std::nullopt, ""},       // hex as typed
        {"003A:4D30:00", "0001E240", ecu, 0x1E240, ""}, // the scanned unit
        {"003A:4D30:01", "", ecu, std::nullopt, "the target is 003A:4D30:00"},
        {"003A:4D31", "", ecu, std::nullopt, "the run is for 003A:4D31, the target is"},
        {"003B:4D30", "", ecu, 0x1E240, "wrong target"},
        // Unread, the identification confirms nothing: refused, never flashed.
        {"003A:4D30", "", std::nullopt, std::nullopt, "could not be read"},
        // A mistyped order refuses every run.
        {"003A", "", ecu, std::nullopt, "SUPPLIER:FUNCTION"},
        {"003A:4D30", "0001E241", ecu, 0x1E240, "wrong unit"},
        {"", "1E241", ecu, 0x1E240, "the target's serial number is 0001E240"},
        // A serial number that was not read is no other one: the run goes on, with its line.
        {"", "0001E241", ecu, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.expect) + " / " + c.unit);
        RunSetup setup;
        setup.expectTarget = c.expect;
        setup.unit = c.unit;
        ConnectionFacts facts;
        facts.identity = c.identity;
        facts.serial = c.serial;
        const std::string why = TargetRefusal(setup, facts);
        if (*c.says == '\0') {
            EXPECT_EQ(why, "");
        } else {
            EXPECT_NE(why.find(c.says), std::string::npos) << why;
        }
    }
}

} // namespace
} // namespace quill::runs
