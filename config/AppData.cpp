#include "config/AppData.h"
#include "base/Files.h"
#include "base/SafeOpen.h"

#include "config/Folders.h"
#include "config/SettingsFile.h"
#include "platform/Notice.h"

#include <cstdio>
#include <cstdlib>
#include <string>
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

    m_BrowserPath = quill::base::SystemOpener();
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
        if (quill::base::KindOf(m_SettingsFile) != quill::base::FileKind::kMissing) {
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
    auto yesNo = [](std::int32_t flag) { return flag != 0 ? " Yes" : " No"; };
    const std::string_view checksum = quill::config::ChecksumModeText(m_ChecksumMode);
    // A text file for the operator with the line ends the original gave it, on every system.
    std::string text = "\r\n";
    text += "Read only config for Quillmark\r\n";
    text += std::string("Hex file:") + m_HexFile.c_str() + "\r\n"; // as far as a zero byte
    text += std::string("Browser path:") + m_BrowserPath.c_str() + "\r\n";
    text += std::string("Help path:") + m_HelpPath.c_str() + "\r\n";
    text += std::string("AutoClear:") + yesNo(m_AutoClear) + "\r\n";
    text += std::string("ColorList:") + yesNo(m_ColorList) + "\r\n";
    text +=
        std::string("Checksum:") + (checksum.empty() ? "" : " ") + std::string(checksum) + "\r\n";
    text += "User NAD: " + std::to_string(static_cast<int>(m_UserNad)) + "\r\n";
    const std::vector<std::uint8_t> bytes(text.begin(), text.end());
    if (!quill::config::ReplaceFile(path, bytes))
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
