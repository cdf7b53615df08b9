// The configuration sheet "Configure" with its edit cycle, and the help launcher.
#pragma once

#include "app/ConfigPages.h"

#include <QDialog>
#include <QString>
#include <QStringList>

#include <functional>

class CAppData;
class QKeyEvent;
class QPushButton;
class QTabWidget;

namespace quill::config {

// Starts `program` with `arguments`, no shell in between; false when it cannot start.
using BrowserLauncher = std::function<bool(const QString& program, const QStringList& arguments)>;

// What a test may put in place of the sheet's outside world.
struct ConfigSeams {
    quill::res::FileChooser* fileChooser = nullptr; // nullptr: the system's file dialog
    BrowserLauncher launcher;                       // empty: QProcess::startDetached
};

// Runs the whole edit cycle over `parent`: the pending copy filled from the settings, the sheet
// run modally, and on OK the pending copy taken over and saved. Anything else changes nothing.
void OpenConfiguration(CAppData& data, QWidget* parent, const ConfigSeams& seams = {});

// Starts the live browser with the help page in the live help folder; when it cannot start, a
// message box over `parent` names the browser and the help file. Either way the request counts
// as handled.
bool ShowHelp(const CAppData& data, const BrowserLauncher& launcher = {},
              QWidget* parent = nullptr);

// F1 in `window` runs ShowHelp on `data`.
void InstallHelpKey(QWidget* window, const CAppData& data, BrowserLauncher launcher = {});

} // namespace quill::config

class CPConfig : public QDialog {
    Q_OBJECT
  public:
    static constexpr int kIdHelpButton = 9;

    CPConfig(CAppData& data, const quill::config::ConfigSeams& seams, QWidget* parent = nullptr);
    ~CPConfig() override;

    QTabWidget* Tabs() const { return m_Tabs; }
    CConfig_Report& GeneralPage() { return m_General; }
    CConfig_CRC_C& ChecksumPage() { return m_Checksum; }
    QPushButton* HelpButton() const { return m_HelpButton; }
    QPushButton* OkButton() const { return m_OkButton; }
    QPushButton* CancelButton() const { return m_CancelButton; }

  protected:
    void keyPressEvent(QKeyEvent* event) override;

  private:
    void OnInitDialog();

    CAppData& m_Data;
    quill::config::ConfigSeams m_Seams;
    QTabWidget* m_Tabs = nullptr;
    QPushButton* m_OkButton = nullptr;
    QPushButton* m_CancelButton = nullptr;
    QPushButton* m_HelpButton = nullptr;
    // Held by value and destroyed before the dialog's children, as the sheet owns them.
    CConfig_Report m_General;
    CConfig_CRC_C m_Checksum;
};
