// The window's runs: the connect (F6) and the download (F7) are the run procedure's on the
// window's own sequences, set up from the settings or from the recipe the file field names.
#include "app/VexlorDlg.h"

#include "config/AppData.h"
#include "platform/Notice.h"
#include "records/Stores.h"
#include "runs/Patch.h"
#include "runs/Recipe.h"
#include "runs/RunProcedure.h"
#include "runs/Setup.h"

#include <QFile>
#include <QFileInfo>

#ifndef QUILL_VERSION
#define QUILL_VERSION "0"
#endif

using quill::LineKind;
namespace runs = quill::runs;

// What the window shows of the run procedure: its steps run as the buttons' commands do, a
// refused target is a red line and a box, a store's line is red, and an attempt that another
// follows is delivered as it ends.
class VexlorRunFront : public runs::RunFront {
  public:
    VexlorRunFront(CVexlorDlg& dlg, runs::RunSession& session) : dlg_(dlg), session_(session) {}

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
    void UnitRefused(const std::string& why) override { dlg_.ShowRefusal(why); }
    void Downloaded(const quill::SequenceResult& result, int) override {
        dlg_.ExplainDownload(result);
    }
    void StoreLine(const std::string& line) override { dlg_.ShowRecordLine(line); }
    void Retrying(int attempt, int attempts) override {
        dlg_.AddStatusLine("  Attempt " + std::to_string(attempt) + " of " +
                               std::to_string(attempts) + " failed; trying again from the connect",
                           LineKind::Plain);
    }
    void AttemptEnded(int) override { Deliver(); }

    void Deliver() {
        if (session_.Recording() && !session_.Committed()) {
            dlg_.Forward(runs::RunProcedure(session_, *this).Deliver(false),
                         session_.Setup().outbox);
        }
    }

  private:
    CVexlorDlg& dlg_;
    runs::RunSession& session_;
};

namespace {

bool IsRecipePath(const std::string& path) {
    return QFileInfo(QString::fromStdString(path))
               .suffix()
               .compare(QStringLiteral("toml"), Qt::CaseInsensitive) == 0;
}

} // namespace

std::unique_ptr<runs::Recipe> CVexlorDlg::RunRecipe(std::string* error) const {
    error->clear();
    if (!IsRecipePath(m_Data.m_HexFile)) {
        return nullptr;
    }
    auto recipe = std::make_unique<runs::Recipe>();
    if (!runs::ReadRecipe(m_Data.m_HexFile, recipe.get(), error)) {
        return nullptr;
    }
    // The window scans no serial: a recipe that writes it must read it from the target.
    for (const runs::PatchPlace& patch : recipe->patches) {
        if (patch.value == runs::PatchValue::Unit && !recipe->readSerial) {
            *error = "the recipe " + m_Data.m_HexFile + " writes the unit's serial (line " +
                     std::to_string(patch.line) +
                     "): the window reads it only with read_serial = true in [target]";
            return nullptr;
        }
    }
    return recipe;
}

QString CVexlorDlg::ChecksumLine() const {
    std::string error;
    const std::unique_ptr<runs::Recipe> recipe = RunRecipe(&error);
    const int32_t mode =
        recipe != nullptr && recipe->checksum ? *recipe->checksum : m_Data.m_ChecksumMode;
    return QString::fromLatin1(quill::ChecksumText(mode));
}

runs::RunSetup CVexlorDlg::RunSetup(const runs::Recipe* recipe) const {
    runs::RunChoices choices;
    choices.tool = std::string("Quillmark ") + QUILL_VERSION;
    choices.command = "flash";
    if (recipe != nullptr) {
        // The recipe's target and serial reading hold, whatever the settings and environment say.
        choices.expectTarget = recipe->expectTarget;
        choices.readSerial = recipe->readSerial;
    }
    runs::RunSetup setup = runs::MakeRunSetup(m_Data, std::move(choices));
    if (recipe != nullptr) {
        runs::TakeRecipe(setup, *recipe, m_Data.m_SettingsFile);
    }
    return setup;
}

namespace {

// The file a run takes: the recipe's firmware, or the file the field names.
void TakeRunInput(runs::RunSession& session, const CAppData& data, const runs::Recipe* recipe) {
    if (recipe == nullptr) {
        session.TakeInput(data.m_HexFile, data.m_ChecksumMode);
        return;
    }
    session.TakeInput(recipe->firmware, recipe->checksum.value_or(data.m_ChecksumMode),
                      recipe->base);
}

} // namespace

void CVexlorDlg::ConnectTarget() {
    if (m_Sequences.Busy()) {
        RunStep(&quill::DownloadSequences::ConnectTarget); // the Abort button
        return;
    }
    std::string error;
    const std::unique_ptr<runs::Recipe> recipe = RunRecipe(&error);
    if (!error.empty()) {
        ShowRefusal(error); // nothing reaches the dongle
        return;
    }
    runs::RunSession session(RunSetup(recipe.get()));
    if (session.Recording()) {
        // A refusal is recorded as a download's would be, with the file it was to flash.
        TakeRunInput(session, m_Data, recipe.get());
    }
    VexlorRunFront front(*this, session);
    runs::RunProcedure procedure(session, front);
    // The operator learns at once that the unit on the fixture is not the one the downloads are
    // for; a download refuses it again before anything is erased. Flash stays off for this
    // unit, so the refusal is recorded here.
    if (procedure.Connect(m_Sequences) == runs::kExitWrongTarget) {
        front.Deliver();
    }
}

void CVexlorDlg::ShowTargetRefusal(const std::string& why) {
    ShowRefusal(why);
    // Nothing may be flashed onto this unit: only the next Start can offer Flash again.
    EnableButton(quill::kIdFlash, false);
    FocusNextStep();
    orvel::platform::ShowNotice("Wrong target",
                                QString::fromUtf8(why.c_str()).toLatin1().toStdString());
}

void CVexlorDlg::ShowRefusal(const std::string& why) {
    const QByteArray latin1 = QString::fromUtf8(why.c_str()).toLatin1();
    AddStatusLine("      " + latin1.toStdString(), LineKind::Error);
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
    std::string error;
    const std::unique_ptr<runs::Recipe> recipe = RunRecipe(&error);
    if (!error.empty()) {
        ShowRefusal(error);
        return;
    }
    // Every download takes its file once, so an S-record, ELF or binary file reaches the library
    // as Intel HEX, and a recorded hash is of the bytes imported.
    runs::RunSession session(RunSetup(recipe.get()));
    TakeRunInput(session, m_Data, recipe.get());
    VexlorRunFront front(*this, session);
    runs::RunProcedure procedure(session, front);
    // Another file than the recipe's is refused before anything is erased.
    if (const std::string why = session.RecipeRefusal(); !why.empty()) {
        ShowRefusal(why);
        session.Conclude(runs::kExitImportRefused, quill::StepName(quill::Step::Import), why);
        front.Deliver();
        return;
    }
    // The recipe's checksum word for its downloads; the setting stays as the operator chose it.
    const int32_t chosen = m_Data.m_ChecksumMode;
    if (recipe != nullptr && recipe->checksum) {
        m_Data.m_ChecksumMode = *recipe->checksum;
    }
    // The first attempt downloads to the target Start connected; a retry starts again from the
    // connect.
    bool first = true;
    const int code = procedure.Attempts(recipe != nullptr ? recipe->attempts : 1, [&] {
        int code = first ? procedure.CheckConnected(m_Sequences) : procedure.Connect(m_Sequences);
        first = false;
        if (code == runs::kExitOk) {
            code = procedure.Download(m_Sequences, recipe != nullptr && recipe->reset);
        }
        return code;
    });
    m_Data.m_ChecksumMode = chosen;
    front.Deliver();
    if (std::string why; session.EndUnit(code == runs::kExitOk, &why), !why.empty()) {
        ShowRecordLine(why);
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
