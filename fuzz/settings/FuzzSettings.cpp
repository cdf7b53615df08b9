// The settings loader on arbitrary bytes: no crash, no allocation beyond what the bytes can
// hold, every setting either read from the file or left at its default, and what was read
// survives a save and a load unchanged.
#include "config/AppData.h"
#include "config/SettingsFile.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <tuple>
#include <vector>

namespace {

auto Settings(const CAppData& d) {
    return std::make_tuple(d.m_BrowserPath, d.m_HelpPath, d.m_AutoClear, d.m_ColorList, d.m_HexFile,
                           d.m_MassErase, d.m_SpareFlag, d.m_Program, d.m_Verify, d.m_Protect,
                           d.m_ProtectionValue, d.m_RunCommand, d.m_ChecksumMode, d.m_UserNad,
                           d.m_LastPage, d.m_ProtectionKey);
}

quill::config::LoadResult Load(const std::uint8_t* bytes, std::size_t size, CAppData& into) {
    static std::uint8_t empty = 0;
    // fmemopen wants a buffer; an empty file is a stream with nothing left to read.
    std::FILE* in =
        fmemopen(size != 0 ? const_cast<std::uint8_t*>(bytes) : &empty, size != 0 ? size : 1, "rb");
    if (in == nullptr)
        std::abort();
    if (size == 0)
        std::fseek(in, 0, SEEK_END);
    const quill::config::LoadResult result = quill::config::ReadSettings(in, into);
    std::fclose(in);
    return result;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    CAppData defaults;
    defaults.m_ProgramDir = "/fuzz/";
    defaults.AssignDefaults();

    CAppData loaded = defaults;
    const quill::config::LoadResult result = Load(data, size, loaded);

    // Items after the one the load stopped at keep their defaults.
    CAppData expected = loaded;
    int n = 0;
    auto keep = [&](auto member) {
        if (n++ >= result.itemsRead)
            expected.*member = defaults.*member;
    };
    keep(&CAppData::m_BrowserPath);
    keep(&CAppData::m_HelpPath);
    keep(&CAppData::m_AutoClear);
    keep(&CAppData::m_ColorList);
    keep(&CAppData::m_HexFile);
    keep(&CAppData::m_MassErase);
    keep(&CAppData::m_SpareFlag);
    keep(&CAppData::m_Program);
    keep(&CAppData::m_Verify);
    keep(&CAppData::m_Protect);
    keep(&CAppData::m_ProtectionValue);
    keep(&CAppData::m_RunCommand);
    keep(&CAppData::m_ChecksumMode);
    keep(&CAppData::m_UserNad);
    keep(&CAppData::m_LastPage);
    keep(&CAppData::m_ProtectionKey);
    if (Settings(expected) != Settings(loaded))
        std::abort();

    // UTF-16 grows by at most half on the way to UTF-8; anything more came from a length.
    const std::size_t text = loaded.m_BrowserPath.size() + loaded.m_HelpPath.size() +
                             loaded.m_HexFile.size() + loaded.m_ProtectionKey.size();
    const std::size_t defaultText = defaults.m_BrowserPath.size() + defaults.m_HelpPath.size() +
                                    defaults.m_HexFile.size() + defaults.m_ProtectionKey.size();
    if (text > defaultText + size + size / 2)
        std::abort();

    // Whatever was loaded is saved and loaded back unchanged.
    const std::vector<std::uint8_t> saved = quill::config::EncodeSettings(loaded);
    CAppData again = defaults;
    if (!Load(saved.data(), saved.size(), again).Complete() || Settings(again) != Settings(loaded))
        std::abort();
    return 0;
}
