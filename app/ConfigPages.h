// The two pages of the configuration sheet. Each shows the live settings when it is first
// shown and writes what the operator does only into the pending copy of the record.
#pragma once

#include "resources/DialogBuilder.h"

#include <QString>
#include <QWidget>

#include <cstdint>

class CAppData;
class QShowEvent;
class QHideEvent;

namespace quill::res {
class FileChooser;
}

// "General": status-list options and the help browser (template 131).
class CConfig_Report : public QWidget {
    Q_OBJECT
  public:
    static constexpr int kIdAutoClear = 1015;
    static constexpr int kIdColorList = 1016;
    static constexpr int kIdBrowser = 1017;
    static constexpr int kIdHelp = 1018;
    static constexpr int kIdBrowseBrowser = 1022;
    static constexpr int kIdBrowseHelp = 1023;

    CConfig_Report(CAppData& data, quill::res::FileChooser& chooser, QWidget* parent = nullptr);
    ~CConfig_Report() override;

    QWidget* Control(int id) const { return m_Built.Control(id); }
    bool Initialised() const { return m_Initialised; }
    QSize TemplateSize() const { return m_Built.clientSize; }

    // true: controls into the page's copies; false: copies into the controls.
    void DoDataExchange(bool saveAndValidate);
    void OnInitDialog();

    void OnAutoClear();
    void OnColorList();
    void OnBrowseBrowser();
    void OnBrowseHelp();

    // The page's copies bound to its controls.
    std::int32_t m_AutoClearCopy = 0;
    std::int32_t m_ColorListCopy = 0;
    QString m_BrowserText;
    QString m_HelpText;

  protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

  private:
    void OnTyped();

    CAppData& m_Data;
    quill::res::FileChooser& m_Chooser;
    quill::res::BuiltDialog m_Built;
    bool m_Initialised = false;
};

// "CS": the page-0 checksum choice (template 136).
class CConfig_CRC_C : public QWidget {
    Q_OBJECT
  public:
    static constexpr int kIdCalculated = 1023;
    static constexpr int kIdDevelopment = 1024;
    static constexpr int kIdFileValue = 1025;
    static constexpr int kIdSoftwareReset = 1026;
    static constexpr int kIdRunFromZero = 1027;
    static constexpr int kIdCommandFrame = 1030;
    static constexpr int kIdChecksumFrame = 1031;
    static constexpr int kIdVisibleFrame = 1032;

    explicit CConfig_CRC_C(CAppData& data, QWidget* parent = nullptr);
    ~CConfig_CRC_C() override;

    QWidget* Control(int id) const { return m_Built.Control(id); }
    bool Initialised() const { return m_Initialised; }
    QSize TemplateSize() const { return m_Built.clientSize; }

    void DoDataExchange(bool saveAndValidate);
    void OnInitDialog();

    void OnChecksumChoice(std::int32_t choice);

    // The page's copies bound to the two radio groups; -1: no button of the group checked.
    std::int32_t m_ChecksumChoice = -1;
    std::int32_t m_RunCommandChoice = -1;

  protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

  private:
    CAppData& m_Data;
    quill::res::BuiltDialog m_Built;
    bool m_Initialised = false;
};
