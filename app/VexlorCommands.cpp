// The window's commands: Browse, Configure, Exit and the keys. The connect and the download are
// the run procedure's, in VexlorRuns.cpp.
#include "app/VexlorDlg.h"

#include "Orvel_Core.h"
#include "app/ColorListBox.h"
#include "app/ConfigSheet.h"
#include "config/AppData.h"
#include "resources/FileChooser.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QPushButton>

using quill::LineKind;
namespace res = quill::res;

// ---- commands ----

void CVexlorDlg::ChooseHexFile() {
    if (m_Sequences.Busy()) {
        return;
    }
    res::FileChooser& chooser =
        m_Seams.fileChooser != nullptr ? *m_Seams.fileChooser : res::SystemFileChooser();
    res::OpenFileRequest request;
    request.title = QStringLiteral("Select HEX File");
    request.filter = res::TranslateFilter(
        "Firmware files|*.hex;*.ihex;*.s19;*.s28;*.s37;*.srec;*.mot;*.elf;*.axf;*.out|"
        "Recipes|*.toml|*.hex |*.hex|All Files|*.*||");
    // The dialog opens where the current file is, when that folder exists.
    const QFileInfo current(m_HexFileEdit->text());
    if (!m_HexFileEdit->text().isEmpty() && current.absoluteDir().exists()) {
        request.directory = current.absolutePath();
    }
    const std::optional<QString> chosen = chooser.ChooseOpenFile(this, request);
    if (chosen) {
        SetHexFile(*chosen);
        return;
    }
    UpdateControls();
}

bool CVexlorDlg::SetHexFile(const QString& path) {
    if (m_Sequences.Busy()) {
        return false;
    }
    m_Data.m_HexFile = path.toStdString();
    m_HexFileText = path;
    m_Data.SaveSettings();
    ShowStartLines();
    m_ChecksumText = ChecksumLine(); // a recipe's choice holds for its runs
    UpdateControls();
    return true;
}

quill::SequenceResult
CVexlorDlg::RunStep(quill::SequenceResult (quill::DownloadSequences::*step)()) {
    return RunStep([this, step] { return (m_Sequences.*step)(); });
}

quill::SequenceResult CVexlorDlg::RunStep(const std::function<quill::SequenceResult()>& step) {
    if (m_Sequences.Busy()) {
        return step(); // Abort, or a refusal: no step ends here
    }
    m_LastErrorRow = -1;
    quill::SequenceResult result = step();
    // A path typed while the step ran counts from now on.
    TakeOverTypedFile();
    FocusNextStep();
    return result;
}

void CVexlorDlg::FocusNextStep() {
    // Never the HEX field: a stray key would overwrite the path, a stray Enter end the program.
    QPushButton* next =
        Button(IsButtonEnabled(quill::kIdFlash) ? quill::kIdFlash : quill::kIdStart);
    if (next != nullptr && next->isEnabled()) {
        next->setFocus(Qt::OtherFocusReason);
    }
}

void CVexlorDlg::TakeOverTypedFile() {
    // What the field shows is what Flash downloads: a typed path is taken over like a chosen one.
    const QString typed = m_HexFileEdit->text();
    if (typed == m_HexFileText || m_Sequences.Running()) {
        return;
    }
    m_HexFileText = typed;
    m_Data.m_HexFile = typed.toStdString();
    m_Data.SaveSettings();
    m_ChecksumText = ChecksumLine();
    m_ChecksumEdit->setText(m_ChecksumText);
}

void CVexlorDlg::ExitProgram() {
    if (m_Sequences.Busy()) {
        return;
    }
    CloseDongle();
    QDialog::reject();
}

void CVexlorDlg::OpenConfiguration() {
    if (m_Sequences.Busy()) {
        return;
    }
    if (m_Seams.configure) {
        m_Seams.configure(this);
    } else {
        quill::config::OpenConfiguration(m_Data, this);
    }
    // The checksum line and the summary follow the settings as they now are.
    m_ChecksumText = ChecksumLine();
    UpdateControls();
    RefreshSummary();
}

bool CVexlorDlg::RunCommandFromKey(int command) {
    QWidget* modal = QApplication::activeModalWidget();
    if (modal != nullptr && modal != this) {
        return false;
    }
    // While a library call runs, Start is the enabled Abort button: its key aborts as it does.
    if (command == quill::kIdStart && quill::g_Busy != 0 && IsButtonEnabled(quill::kIdStart)) {
        ConnectTarget();
        return true;
    }
    if (!m_Sequences.CommandAllowed(command)) {
        return false;
    }
    switch (command) {
    case quill::kIdConfigure:
        OpenConfiguration();
        return true;
    case quill::kIdStart:
        ConnectTarget();
        return true;
    case quill::kIdFlash:
        DownloadImage();
        return true;
    case quill::kIdReset:
        ResetTarget();
        return true;
    default:
        return false;
    }
}
