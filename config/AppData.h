// The settings record: every option of the program with its default, the pending copy the
// configuration sheet edits, and the run-time facts the main window shows.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

class CAppData {
  public:
    CAppData() = default;
    virtual ~CAppData();

    CAppData(const CAppData&) = default;
    CAppData& operator=(const CAppData&) = default;

    // Start-up, in this order: AssignVersion, AssignProgramDir (from the program's own
    // path; also where an install keeps its files), AssignDefaults (some defaults live in the
    // data folder), AssignSettingsFile, LoadSettings. StartUp runs all five.
    void StartUp();
    void AssignVersion();
    void AssignProgramDir(); // from /proc/self/exe
    void AssignDefaults();
    void AssignSettingsFile(); // ConfigDir() + "Quillmark.ini"

    // The settings file and the listing beside it; problems are reported by a notice only.
    void LoadSettings();
    void SaveSettings();
    void WriteListing();

    // The configuration sheet's edit cycle: settings into the pending copy, and back on OK.
    void FillPending();
    void TakeOverPending();

    // The folders of the help page and sample, and of the settings file and listing: the
    // install's own, or beside the program when these are empty (portable).
    const std::string& DataDir() const { return m_DataDir.empty() ? m_ProgramDir : m_DataDir; }
    const std::string& ConfigDir() const {
        return m_ConfigDir.empty() ? m_ProgramDir : m_ConfigDir;
    }

    // Derived paths and the listing's file handle (open only while WriteListing runs).
    std::string m_ProgramDir; // with its trailing '/', or empty: current folder
    std::string m_DataDir;    // with its trailing '/', or empty: beside the program
    std::string m_ConfigDir;  // with its trailing '/', or empty: beside the program
    std::string m_SettingsFile;
    std::FILE* m_ListFile = nullptr;

    // Settings, in the order of the settings file. Texts are bytes in the local encoding.
    std::string m_BrowserPath;
    std::string m_HelpPath; // folder of the help page, without trailing '/'
    std::int32_t m_AutoClear = 0;
    std::int32_t m_ColorList = 0;
    std::string m_HexFile;
    std::int32_t m_MassErase = 0;
    std::int32_t m_SpareFlag = 0;
    std::int32_t m_Program = 0;
    std::int32_t m_Verify = 0;
    std::int32_t m_Protect = 0;
    std::uint32_t m_ProtectionValue = 0;
    std::int32_t m_RunCommand = 0;
    std::int32_t m_ChecksumMode = 0; // 0 calculated, 1 code development, 2 from the HEX file
    std::uint8_t m_UserNad = 0;      // 127: no user NAD
    std::int32_t m_LastPage = 0;
    std::string m_ProtectionKey;

    // The runs' settings, in a section of their own after the sixteen items, so an older file
    // still reads and an older program still reads this one. Written only when one is set.
    std::string m_StationName;     // empty: the host name
    std::string m_RecordStore;     // where each run is recorded; empty: nowhere
    std::int32_t m_ReadSerial = 0; // 1: every connect also reads the target's serial number
    std::string m_ExpectTarget;    // SUPPLIER:FUNCTION[:VARIANT] the runs are for; empty: any

    // Pending copy, written only by the configuration pages.
    std::int32_t m_PendingAutoClear = 0;
    std::int32_t m_PendingColorList = 0;
    std::int32_t m_PendingMassErase = 0;
    std::int32_t m_PendingProgram = 0;
    std::int32_t m_PendingVerify = 0;
    std::int32_t m_PendingProtect = 0;
    std::string m_PendingHelpPath;
    std::string m_PendingBrowserPath;
    std::uint8_t m_PendingUserNad = 0;
    std::int32_t m_PendingChecksumMode = 0;
    std::int32_t m_PendingRunCommand = 0;
    std::uint32_t m_PendingProtectionValue = 0;
    std::int32_t m_PendingLastPage = 0;
    std::string m_PendingProtectionKey;

    // Run-time facts, never stored.
    std::int32_t m_Online = 0;
    std::uint8_t m_Communication = 0; // 0 none, 1 USB, 2 COM
    std::int32_t m_DongleIdentValid = 0;
    std::string m_DongleIdent;
    char m_CpuLetter = 0;
    std::uint8_t m_ChipVersion = 0;
    std::string m_VersionText;
    std::string m_VersionBanner;
    std::uint32_t m_FlashLimit = 0;
};

extern CAppData theAppData;

namespace quill::config {
// What a page-0 checksum choice is called; empty for a choice without a name.
std::string_view ChecksumModeText(std::int32_t mode);
} // namespace quill::config
