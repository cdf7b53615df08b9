// Where a run's setup comes from: the front-end's options, then the environment, then the
// settings, for the window and the command-line tool alike.
#include "runs/Setup.h"

#include "config/AppData.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace quill::runs {
namespace {

class Environment {
  public:
    Environment(const char* name, const char* value) : name_(name) {
        if (value != nullptr) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~Environment() { ::unsetenv(name_); }
    Environment(const Environment&) = delete;
    Environment& operator=(const Environment&) = delete;

  private:
    const char* name_;
};

TEST(RunSetupTest, OptionsThenEnvironmentThenSettings) {
    struct Case {
        const char* name;
        // settings
        const char* station;
        const char* store;
        int32_t readSerial;
        const char* expect;
        // environment (nullptr: unset)
        const char* envStore;
        const char* envSerial;
        const char* envExpect;
        // options (nullptr: not given)
        const char* optStore;
        std::optional<bool> optSerial;
        const char* optExpect;
        // the setup
        const char* wantStore; // "": none
        bool wantSerial;
        const char* wantExpect;
    };
    const Case cases[] = {
        {"settings alone", "bench-3", "/var/st.db", 1, "003A:4D30", nullptr, nullptr, nullptr,
         nullptr, std::nullopt, nullptr, "/var/st.db", true, "003A:4D30"},
        {"environment over settings", "bench-3", "/var/st.db", 1, "003A:4D30", "/tmp/env.db", "0",
         "003A:4D31", nullptr, std::nullopt, nullptr, "/tmp/env.db", false, "003A:4D31"},
        {"empty environment is unset", "", "/var/st.db", 0, "003A:4D30", "", "", "", nullptr,
         std::nullopt, nullptr, "/var/st.db", false, "003A:4D30"},
        {"environment without settings", "", "", 0, "", "/tmp/env.db", "1", "003A:4D31", nullptr,
         std::nullopt, nullptr, "/tmp/env.db", true, "003A:4D31"},
        {"options over both", "", "/var/st.db", 0, "003A:4D30", "/tmp/env.db", "0", "003A:4D31",
         "/tmp/opt.jsonl", true, "003A:4D32", "/tmp/opt.jsonl", true, "003A:4D32"},
        // A recipe's "any target" and "no serial" are choices too.
        {"a chosen any target", "", "", 1, "003A:4D30", nullptr, "1", "003A:4D31", nullptr, false,
         "", "", false, ""},
        {"nothing anywhere", "", "", 0, "", nullptr, nullptr, nullptr, nullptr, std::nullopt,
         nullptr, "", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CAppData data;
        data.m_SettingsFile = "/etc/quill/Quillmark.ini";
        data.m_StationName = c.station;
        data.m_RecordStore = c.store;
        data.m_ReadSerial = c.readSerial;
        data.m_ExpectTarget = c.expect;
        const Environment store(kRecordVariable, c.envStore);
        const Environment serial(kReadSerialVariable, c.envSerial);
        const Environment expect(kExpectTargetVariable, c.envExpect);
        RunChoices choices;
        choices.tool = "Quillmark 1";
        choices.command = "flash";
        if (c.optStore != nullptr) {
            choices.stores = {c.optStore};
        }
        choices.readSerial = c.optSerial;
        if (c.optExpect != nullptr) {
            choices.expectTarget = c.optExpect;
        }
        const RunSetup setup = MakeRunSetup(data, choices);
        const std::vector<std::string> stores = *c.wantStore == '\0'
                                                    ? std::vector<std::string>{}
                                                    : std::vector<std::string>{c.wantStore};
        EXPECT_EQ(setup.stores, stores);
        EXPECT_EQ(setup.readSerial, c.wantSerial);
        EXPECT_EQ(setup.expectTarget, c.wantExpect);
        EXPECT_EQ(setup.station, c.station);
        EXPECT_EQ(setup.tool, "Quillmark 1");
        EXPECT_FALSE(setup.outbox.empty()); // beside the settings file
    }
}

TEST(RunSetupTest, TheOptionsStationBeatsTheSettings) {
    CAppData data;
    data.m_StationName = "bench-3";
    RunChoices choices;
    choices.station = "line-7";
    EXPECT_EQ(MakeRunSetup(data, choices).station, "line-7");
    EXPECT_EQ(MakeRunSetup(data, {}).station, "bench-3");
}

} // namespace
} // namespace quill::runs
