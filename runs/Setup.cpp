#include "runs/Setup.h"

#include "config/AppData.h"
#include "records/Stores.h"
#include "runs/Patch.h"
#include "runs/Recipe.h"

#include <cstdlib>

namespace quill::runs {
namespace {

std::optional<std::string> Environment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
        return std::nullopt;
    }
    return std::string(value);
}

} // namespace

RunSetup MakeRunSetup(const CAppData& data, RunChoices choices) {
    RunSetup setup;
    setup.tool = std::move(choices.tool);
    setup.program = data.m_VersionBanner;
    setup.command = std::move(choices.command);
    setup.station = choices.station.value_or(data.m_StationName);
    setup.meta = std::move(choices.meta);
    setup.unit = std::move(choices.unit);
    setup.batch = std::move(choices.batch);

    setup.stores = std::move(choices.stores);
    if (setup.stores.empty()) {
        if (const std::optional<std::string> store = Environment(kRecordVariable)) {
            setup.stores.push_back(*store);
        } else if (!data.m_RecordStore.empty()) {
            setup.stores.push_back(data.m_RecordStore);
        }
    }
    setup.outbox =
        choices.outbox.empty() ? records::DefaultOutbox(data.m_SettingsFile) : choices.outbox;

    if (choices.readSerial) {
        setup.readSerial = *choices.readSerial;
    } else if (const std::optional<std::string> on = Environment(kReadSerialVariable)) {
        setup.readSerial = *on == "1";
    } else {
        setup.readSerial = data.m_ReadSerial != 0;
    }
    if (choices.expectTarget) {
        setup.expectTarget = *choices.expectTarget;
    } else {
        setup.expectTarget = Environment(kExpectTargetVariable).value_or(data.m_ExpectTarget);
    }
    return setup;
}

void TakeRecipe(RunSetup& setup, const Recipe& recipe, const std::string& settingsFile) {
    setup.recipe = recipe.name;
    setup.recipeSha256 = recipe.sha256;
    setup.firmwareSha256 = recipe.firmwareSha256;
    setup.patches = recipe.patches;
    setup.counters = CounterDatabase(setup.stores, settingsFile);
}

} // namespace quill::runs
