// The window's commands: Browse, Configure, Exit, the keys, and the connect and download, which
// are the run procedure's on the window's own sequences.
#include "app/VexlorDlg.h"

#include "Orvel_Core.h"
#include "app/ColorListBox.h"
#include "app/ConfigSheet.h"
#include "config/AppData.h"
#include "platform/Notice.h"
#include "records/Stores.h"
#include "resources/FileChooser.h"
#include "runs/RunProcedure.h"
#include "runs/Setup.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QPushButton>

#ifndef QUILL_VERSION
#define QUILL_VERSION "0"
#endif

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
        "*.hex |*.hex|All Files|*.*||");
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
    m_Data.m_HexFile = QFile::encodeName(path).toStdString();
    m_HexFileText = path;
    m_Data.SaveSettings();
    ShowStartLines();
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
    m_Data.m_HexFile = QFile::encodeName(typed).toStdString();
    m_Data.SaveSettings();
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
    m_ChecksumText = QString::fromLatin1(quill::ChecksumText(m_Data.m_ChecksumMode));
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

// ---- the runs ----

// What the window shows of the run procedure: its steps run as the buttons' commands do, a
// refused target is a red line and a box, a store's line is red.
class VexlorRunFront : public quill::runs::RunFront {
  public:
    explicit VexlorRunFront(CVexlorDlg& dlg) : dlg_(dlg) {}

    quill::SequenceResult RunStep(quill::Step step,
                                  const std::function<quill::SequenceResult()>& call) override {
        if (step == quill::Step::TargetCheck) {
            const quill::SequenceResult result = call();
            dlg_.FocusNextStep(); // the read's busy state took the focus off the Flash button
            return result;
        }
        return dlg_.RunStep(call);
    }
    void TargetRefused(const std::string& why) override { dlg_.ShowTargetRefusal(why); }
    void UnitRefused(const std::string& why) override { dlg_.ShowRecordLine(why); }
    void Downloaded(const quill::SequenceResult& result, int) override {
        dlg_.ExplainDownload(result);
    }
    void StoreLine(const std::string& line) override { dlg_.ShowRecordLine(line); }

  private:
    CVexlorDlg& dlg_;
};

quill::runs::RunSetup CVexlorDlg::RunSetup() const {
    quill::runs::RunChoices choices;
    choices.tool = std::string("Quillmark ") + QUILL_VERSION;
    choices.command = "flash";
    return quill::runs::MakeRunSetup(m_Data, std::move(choices));
}

void CVexlorDlg::ConnectTarget() {
    if (m_Sequences.Busy()) {
        RunStep(&quill::DownloadSequences::ConnectTarget); // the Abort button
        return;
    }
    quill::runs::RunSession session(RunSetup());
    if (session.Recording()) {
        // A refusal is recorded as a download's would be, with the file it was to flash.
        session.TakeInput(m_Data.m_HexFile, m_Data.m_ChecksumMode);
    }
    VexlorRunFront front(*this);
    quill::runs::RunProcedure procedure(session, front);
    // The operator learns at once that the unit on the fixture is not the one the downloads are
    // for; a download refuses it again before anything is erased. Flash stays off for this
    // unit, so the refusal is recorded here.
    if (procedure.Connect(m_Sequences) == quill::runs::kExitWrongTarget && session.Recording()) {
        Forward(procedure.Deliver(false), session.Setup().outbox);
    }
}

void CVexlorDlg::ShowTargetRefusal(const std::string& why) {
    const QByteArray latin1 = QString::fromUtf8(why.c_str()).toLatin1();
    AddStatusLine("      " + latin1.toStdString(), LineKind::Error);
    // Nothing may be flashed onto this unit: only the next Start can offer Flash again.
    EnableButton(quill::kIdFlash, false);
    FocusNextStep();
    orvel::platform::ShowNotice("Wrong target", latin1.toStdString());
}

void CVexlorDlg::DownloadImage() {
    // The download reads the file the field shows, also when the typed path was not yet
    // confirmed by leaving the field.
    if (!m_Sequences.Busy()) {
        TakeOverTypedFile();
    }
    if (!m_Sequences.CommandAllowed(quill::kIdFlash)) {
        RunStep(&quill::DownloadSequences::DownloadImage);
        return;
    }
    // Every download takes its file once, so an S-record, ELF or binary file reaches the library
    // as Intel HEX, and a recorded hash is of the bytes imported.
    quill::runs::RunSession session(RunSetup());
    session.TakeInput(m_Data.m_HexFile, m_Data.m_ChecksumMode);
    VexlorRunFront front(*this);
    quill::runs::RunProcedure procedure(session, front);
    if (procedure.CheckConnected(m_Sequences) == quill::runs::kExitOk) {
        procedure.Download(m_Sequences, /*reset=*/false);
    }
    if (session.Recording()) {
        Forward(procedure.Deliver(false), session.Setup().outbox);
    }
}

void CVexlorDlg::Forward(const quill::records::Delivery& delivery, const std::string& outbox) {
    // The window only commits: the server may take long, so whatever goes to it, the runs the
    // outbox holds and one it could not take, goes off the window's thread.
    for (const quill::records::Delivery::Unqueued& run : delivery.unqueued) {
        m_Forwarder.Send(run, outbox);
    }
    for (const std::string& server : delivery.servers) {
        m_Forwarder.Start(server, outbox);
    }
}
