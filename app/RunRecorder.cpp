/*
 * Builds a run session from the application data and environment variables. The constructor hands
 * it the firmware file first; Finish then adds the sequence result before committing.
 */
#include "app/RunRecorder.h"

#include "config/AppData.h"

#include <cstdlib>

#ifndef QUILL_VERSION
#define QUILL_VERSION "0"
#endif

namespace quill {
namespace {

std::string Environment(const char* name) {
    // getenv gives null for an unset variable, which std::string cannot be built from; callers see
    // unset and empty alike.
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

} // namespace

runs::RunSetup RunRecorder::Setup(const CAppData& data, std::string store) {
    runs::RunSetup setup;
    setup.tool = std::string("Quillmark ") + QUILL_VERSION;
    setup.program = data.m_VersionBanner;
    setup.command = "flash";
    // An empty name must leave the list empty, not holding one empty entry.
    if (!store.empty()) {
        setup.stores = {std::move(store)};
    }
    setup.outbox = records::DefaultOutbox(data.m_SettingsFile);
    setup.expectTarget = Environment("QUILL_EXPECT_TARGET");
    return setup;
}

std::string RunRecorder::Store() {
    return Environment("QUILL_RECORD");
}

bool RunRecorder::ReadSerial() {
    return Environment("QUILL_READ_SERIAL") == "1";
}

RunRecorder::RunRecorder(const CAppData& data, std::string store)
    : session_(Setup(data, std::move(store))) {
    session_.TakeInput(data.m_HexFile, data.m_ChecksumMode);
}

records::Delivery RunRecorder::Finish(const SequenceResult& result) {
    session_.Take(Step::Import, result, false);
    return session_.Commit();
}

} // namespace quill
