#include "app/RunRecorder.h"

#include "config/AppData.h"

#include <cstdlib>

#ifndef QUILL_VERSION
#define QUILL_VERSION "0"
#endif

namespace quill {
namespace {

runs::RunSetup WindowRun(const CAppData& data, std::string store) {
    runs::RunSetup setup;
    setup.tool = std::string("Quillmark ") + QUILL_VERSION;
    setup.program = data.m_VersionBanner;
    setup.command = "flash";
    if (!store.empty()) {
        setup.stores = {std::move(store)};
    }
    setup.outbox = records::DefaultOutbox(data.m_SettingsFile);
    return setup;
}

} // namespace

std::string RunRecorder::Store() {
    const char* store = std::getenv("QUILL_RECORD");
    return store != nullptr ? store : "";
}

RunRecorder::RunRecorder(const CAppData& data, std::string store)
    : session_(WindowRun(data, std::move(store))) {
    session_.TakeInput(data.m_HexFile, data.m_ChecksumMode);
}

records::Delivery RunRecorder::Finish(const SequenceResult& result) {
    session_.Take(Step::Import, result, false);
    return session_.Commit();
}

} // namespace quill
