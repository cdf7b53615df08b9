// Common set-up for library tests: a fresh library state, a notice recorder, no real sleeping,
// and the invariant that no test leaves the link open.
#pragma once

#include "link/Link.h"
#include "platform/Notice.h"
#include "platform/Pause.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace orvel::test {

struct Notice {
    std::string title;
    std::string text;
};

class LinkFixture : public ::testing::Test {
  public:
    void SetUp() override {
        ResetLibraryState();
        std::memset(text, 'x', sizeof text);
        platform::SetNoticePresenter([this](std::string_view title, std::string_view text) {
            notices.push_back({std::string(title), std::string(text)});
        });
        platform::SetPauseHook([this](uint32_t ms) { pausedMs += ms; });
    }
    void TearDown() override {
        EXPECT_EQ(State().LinkUseCount, 0u) << "a routine left the link in use";
        EXPECT_EQ(State().DeviceHandle, 0u) << "a routine left the device open";
        platform::InstallDriver(nullptr);
        platform::SetNoticePresenter(nullptr);
        platform::SetPauseHook(nullptr);
        SetCallbacks(nullptr, nullptr, nullptr);
    }

    std::string Status() const { return std::string(text, length); }

    // Stops every wait after `turns` poll turns; -1 never stops.
    void StopAfterTurns(int turns) {
        stopAfter = turns;
        pollTurns = 0;
        SetCallbacks(this, nullptr, [](void* ctx, int32_t value, int32_t spare) {
            auto* self = static_cast<LinkFixture*>(ctx);
            EXPECT_EQ(value, -1);
            EXPECT_EQ(spare, 0);
            ++self->pollTurns;
            return self->stopAfter >= 0 && self->pollTurns > self->stopAfter ? 1 : 0;
        });
    }

    char text[256];
    uint8_t length = 0;
    std::vector<Notice> notices;
    uint32_t pausedMs = 0;
    int stopAfter = -1;
    int pollTurns = 0;
};

} // namespace orvel::test
