#include "config/AppData.h"
#include "base/SafeOpen.h"

#include "config/Folders.h"
#include "config/SettingsFile.h"
#include "platform/Notice.h"

#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <vector>

namespace {
constexpr std::string_view kNoticeTitle = "Quillmark";
} // namespace

CAppData theAppData;

std::string_view quill::config::ChecksumModeText(std::int32_t mode) {
    switch (mode) {
    case 0:
        return "Checksum-Calculation from imported HEX data";
    case 1:
        return "Checksum for Code Development";
    case 2:
        return "Checksum from imported HEX File";
    default:
        return {};
    }
}

CAppData::~CAppData() = default;

void CAppData::StartUp() {
    AssignVersion();
    AssignProgramDir();
    AssignDefaults();
    AssignSettingsFile();
    LoadSettings();
}

void CAppData::AssignVersion() {
    m_VersionBanner = "Orvel 1.05   Release   2014-04-17";
    m_VersionText = " Orvel 1.05";
}

void CAppData::AssignProgramDir() {
    m_ProgramDir = quill::config::ProgramDirOf(quill::config::OwnProgramPath());
    const quill::config::Folders folders = quill::config::LocateFolders(m_ProgramDir);
    m_DataDir = folders.installed ? folders.data : std::string();
    m_ConfigDir = folders.installed ? folders.config : std::string();
}

void CAppData::AssignDefaults() {
    m_DongleIdentValid = 0;
    m_Online = 0;
    m_CpuLetter = 'x';

    m_BrowserPath = "/usr/bin/xdg-open";
    // The help page and the sample ship in the data folder (beside a portable program).
    const std::string& data = DataDir();
    m_HelpPath = data.empty() ? std::string(".") : data.substr(0, data.size() - 1);
    m_AutoClear = 1;
    m_ColorList = 1;
    m_HexFile = data + "sample.hex";
    m_MassErase = 0;
    m_SpareFlag = 1;
    m_Program = 1;
    m_Verify = 1;
    m_Protect = 0;
    m_ProtectionValue = 0;
    m_RunCommand = 1;
    m_ChecksumMode = 2;
    m_UserNad = 127;
    m_LastPage = 0;
    m_ProtectionKey = "846";
}

void CAppData::AssignSettingsFile() {
    m_SettingsFile = ConfigDir() + "Quillmark" + ".ini";
}

void CAppData::LoadSettings() {
    std::string why;
    std::FILE* in = quill::base::OpenRegularForReading(m_SettingsFile, &why);
    if (in == nullptr) {
        struct stat st {};
        if (::stat(m_SettingsFile.c_str(), &st) == 0) {
            // There, but no file to read (a FIFO would block the start for ever): the defaults,
            // and the operator is told why. Saving will not replace it either.
            orvel::platform::ShowNotice(kNoticeTitle, m_SettingsFile + ": " + why);
            return;
        }
        WriteListing();
        return;
    }
    char buffer[4096];
    std::setvbuf(in, buffer, _IOFBF, sizeof buffer);
    // A damaged file keeps what could be read; the rest stays at the defaults.
    quill::config::ReadSettings(in, *this);
    std::fclose(in);
}

void CAppData::SaveSettings() {
    // An installed program's first save makes its folder under the operator's home.
    quill::config::MakeFolders(m_ConfigDir);
    if (!quill::config::ReplaceFile(m_SettingsFile, quill::config::EncodeSettings(*this),
                                    /*throughLink=*/true))
        orvel::platform::ShowNotice(kNoticeTitle, "File error");
    WriteListing();
}

void CAppData::WriteListing() {
    quill::config::MakeFolders(m_ConfigDir);
    const std::string path = ConfigDir() + "QuillIni.txt";
    // Built in memory, then put in place like the settings file: never written through a link
    // or into a FIFO, and never left half written.
    char* text = nullptr;
    size_t size = 0;
    m_ListFile = ::open_memstream(&text, &size);
    if (m_ListFile == nullptr) {
        orvel::platform::ShowNotice(kNoticeTitle, "QuillIni.txt open");
        return;
    }
    auto yesNo = [](std::int32_t flag) { return flag != 0 ? " Yes" : " No"; };
    const std::string_view checksum = quill::config::ChecksumModeText(m_ChecksumMode);
    // A text file for the operator with the line ends the original gave it.
    std::fprintf(m_ListFile, "\r\n");
    std::fprintf(m_ListFile, "Read only config for Quillmark\r\n");
    std::fprintf(m_ListFile, "Hex file:%s\r\n", m_HexFile.c_str());
    std::fprintf(m_ListFile, "Browser path:%s\r\n", m_BrowserPath.c_str());
    std::fprintf(m_ListFile, "Help path:%s\r\n", m_HelpPath.c_str());
    std::fprintf(m_ListFile, "AutoClear:%s\r\n", yesNo(m_AutoClear));
    std::fprintf(m_ListFile, "ColorList:%s\r\n", yesNo(m_ColorList));
    std::fprintf(m_ListFile, "Checksum:%s%.*s\r\n", checksum.empty() ? "" : " ",
                 static_cast<int>(checksum.size()), checksum.data());
    std::fprintf(m_ListFile, "User NAD: %d\r\n", static_cast<int>(m_UserNad));
    const bool built = std::fclose(m_ListFile) == 0;
    m_ListFile = nullptr;
    const std::vector<std::uint8_t> bytes(text, text + (built ? size : 0));
    std::free(text);
    if (!built || !quill::config::ReplaceFile(path, bytes))
        orvel::platform::ShowNotice(kNoticeTitle, "QuillIni.txt open");
}

void CAppData::FillPending() {
    m_PendingAutoClear = m_AutoClear;
    m_PendingColorList = m_ColorList;
    m_PendingMassErase = m_MassErase;
    m_PendingProgram = m_Program;
    m_PendingVerify = m_Verify;
    m_PendingProtect = m_Protect;
    m_PendingBrowserPath = m_BrowserPath;
    m_PendingHelpPath = m_HelpPath;
    m_PendingChecksumMode = m_ChecksumMode;
    m_PendingUserNad = m_UserNad;
    m_PendingProtectionValue = m_ProtectionValue;
    m_PendingRunCommand = m_RunCommand;
    m_PendingLastPage = m_LastPage;
    m_PendingProtectionKey = m_ProtectionKey;
}

void CAppData::TakeOverPending() {
    m_AutoClear = m_PendingAutoClear;
    m_ColorList = m_PendingColorList;
    m_MassErase = m_PendingMassErase;
    m_Program = m_PendingProgram;
    m_Verify = m_PendingVerify;
    m_Protect = m_PendingProtect;
    m_BrowserPath = m_PendingBrowserPath;
    m_HelpPath = m_PendingHelpPath;
    m_ChecksumMode = m_PendingChecksumMode;
    m_UserNad = m_PendingUserNad;
    m_ProtectionValue = m_PendingProtectionValue;
    m_RunCommand = m_PendingRunCommand;
    m_LastPage = m_PendingLastPage;
    m_ProtectionKey = m_PendingProtectionKey;
}
