#include "app/VexlorDlg.h"

#include "Orvel_Core.h"
#include "app/AboutDlg.h"
#include "app/ColorListBox.h"
#include "app/NoticeBox.h"
#include "app/OperatorLines.h"
#include "app/RunRecorder.h"
#include "config/AppData.h"
#include "platform/Notice.h"
#include "resources/FileChooser.h"
#include "resources/Strings.h"

#include "app/ConfigSheet.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileInfo>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QSaveFile>
#include <QScrollBar>
#include <QStatusBar>

#include <cstdio>

using quill::LineKind;
namespace res = quill::res;

namespace {

QString Latin1(std::string_view text) {
    return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}

void DefaultStartUp(CAppData& data) {
    data.AssignProgramDir();
    data.AssignDefaults();
    data.AssignSettingsFile();
    data.LoadSettings();
}

} // namespace

CVexlorDlg::CVexlorDlg(CAppData& data, VexlorDlgSeams seams, QWidget* parent)
    : QDialog(parent), m_Data(data), m_Seams(std::move(seams)), m_Sequences(*this, data),
      m_hIcon(QString::fromLatin1(res::kIconPath)) {
    quill::ResetBusyState();

    const res::DialogTemplate* tmpl = res::FindDialogTemplate(res::kMainTemplate);
    m_Built = res::BuildDialog(*tmpl, this, [](const res::ControlTemplate& c, QWidget* parent) {
        return c.id == quill::kIdStatusList ? new CColorListBox(parent) : nullptr;
    });
    m_TemplateSize = m_Built.clientSize;
    m_Progress = qobject_cast<QProgressBar*>(Control(quill::kIdProgress));
    m_StatusList = qobject_cast<CColorListBox*>(Control(quill::kIdStatusList));
    m_HexFileEdit = qobject_cast<QLineEdit*>(Control(quill::kIdHexFile));
    m_ChecksumEdit = qobject_cast<QLineEdit*>(Control(quill::kIdChecksumText));
    m_ChecksumEdit->setFocusPolicy(Qt::NoFocus);
    // A file dropped anywhere on the window, the field included, becomes the HEX file.
    m_HexFileEdit->setAcceptDrops(false);
    setAcceptDrops(true);
    m_HexFileEdit->installEventFilter(this);

    connect(Button(quill::kIdConfigure), &QPushButton::clicked, this,
            &CVexlorDlg::OpenConfiguration);
    connect(Button(quill::kIdStart), &QPushButton::clicked, this, &CVexlorDlg::ConnectTarget);
    connect(Button(quill::kIdFlash), &QPushButton::clicked, this, &CVexlorDlg::DownloadImage);
    connect(Button(quill::kIdReset), &QPushButton::clicked, this, &CVexlorDlg::ResetTarget);
    connect(Button(quill::kIdReadIdentifier), &QPushButton::clicked, this,
            &CVexlorDlg::ReadTargetIdentifier);
    connect(Button(quill::kIdExit), &QPushButton::clicked, this, &CVexlorDlg::ExitProgram);
    connect(Button(quill::kIdBrowse), &QPushButton::clicked, this, &CVexlorDlg::ChooseHexFile);
    connect(m_HexFileEdit, &QLineEdit::editingFinished, this, &CVexlorDlg::TakeOverTypedFile);

    OnInitDialog();
}

CVexlorDlg::~CVexlorDlg() {
    // Hiding the window on the way out moves the focus; no handler may run on a half-gone window.
    m_HexFileEdit->disconnect(this);
}

void CVexlorDlg::OnInitDialog() {
    // The about entry, when the string table has it.
    const char* entry = res::LoadString(res::kAboutEntryString);
    m_AboutEntry = entry != nullptr ? QString::fromLatin1(entry) : QString();
    setWindowIcon(m_hIcon);
    m_Data.AssignVersion();
    CreateStatusBar();
    for (const quill::ButtonFace& face : quill::kButtons) {
        SetButtonText(face.id, face.startLabel);
        EnableButton(face.id, face.startEnabled);
    }
    setWindowTitle(QStringLiteral("OrvelQuill"));
    quill::config::InstallHelpKey(this, m_Data);

    if (m_Seams.startUp) {
        m_Seams.startUp(m_Data);
    } else {
        DefaultStartUp(m_Data);
    }

    ShowStartLines();
    // The settings hold the path in UTF-8 on every system (QFile's names are ANSI on Windows).
    m_HexFileText = QString::fromStdString(m_Data.m_HexFile);
    m_ChecksumText = QString::fromLatin1(quill::ChecksumText(m_Data.m_ChecksumMode));
    UpdateControls();
    RefreshSummary();
}

void CVexlorDlg::CreateStatusBar() {
    m_StatusBar = new QStatusBar(this);
    m_StatusBar->setObjectName(QStringLiteral("statusBar"));
    m_StatusBar->setSizeGripEnabled(false);
    for (int i = 0; i < kStatusPanes; ++i) {
        auto* pane = new QLabel(m_StatusBar);
        pane->setObjectName(QStringLiteral("pane%1").arg(i));
        pane->setProperty("paneId", kPaneIds[static_cast<size_t>(i)]);
        pane->setFrameStyle(QFrame::Panel | QFrame::Sunken);
        pane->setTextFormat(Qt::PlainText);
        const bool last = i == kStatusPanes - 1;
        if (last) {
            pane->setMinimumWidth(PaneWidth(i));
        } else {
            pane->setFixedWidth(PaneWidth(i));
        }
        m_StatusBar->addWidget(pane, last ? 1 : 0);
        m_Panes[static_cast<size_t>(i)] = pane;
    }
    LayOutStatusBar();
    // The template's size is the default and the smallest; a larger window gives the status
    // list the extra room.
    m_DefaultSize =
        QSize(m_TemplateSize.width(), m_TemplateSize.height() + m_StatusBar->sizeHint().height());
    for (const auto& [id, widget] : m_Built.controls) {
        m_DefaultPlaces.emplace_back(widget, widget->geometry());
    }
    setMinimumSize(m_DefaultSize);
    resize(m_DefaultSize);
    setSizeGripEnabled(false); // the status bar's corner would sit on the last pane
    LayOutStatusBar();
}

void CVexlorDlg::LayOutControls() {
    const int dx = std::max(0, width() - m_DefaultSize.width());
    const int dy = std::max(0, height() - m_DefaultSize.height());
    for (const auto& [widget, place] : m_DefaultPlaces) {
        const int id = widget->property(res::kControlIdProperty).toInt();
        QRect r = place;
        if (id == quill::kIdHexFile) {
            r.setWidth(r.width() + dx);
        } else if (id == quill::kIdBrowse) {
            r.translate(dx, 0);
        } else if (id == quill::kIdStatusList || qobject_cast<QGroupBox*>(widget) != nullptr) {
            r.setSize(r.size() + QSize(dx, dy));
        } else if (id == quill::kIdProgress) {
            r.translate(0, dy);
            r.setWidth(r.width() + dx);
        } else if (id == quill::kIdExit) {
            r.translate(dx, dy);
        } else {
            r.translate(0, dy); // the other buttons and the checksum line
        }
        widget->setGeometry(r);
    }
}

int CVexlorDlg::PaneWidth(int index) const {
    // The widths were chosen for a font whose base unit is 6 pixels wide; they grow with ours so
    // the texts still fit.
    const int baseX = std::max(kOriginalBaseX, quill::res::DialogUnits(font()).BaseX());
    return (kPaneWidths[static_cast<size_t>(index)] * baseX + kOriginalBaseX / 2) / kOriginalBaseX;
}

void CVexlorDlg::LayOutStatusBar() {
    if (m_StatusBar == nullptr) {
        return;
    }
    const int h = m_StatusBar->sizeHint().height();
    m_StatusBar->setGeometry(0, height() - h, width(), h);
}

void CVexlorDlg::resizeEvent(QResizeEvent* event) {
    QDialog::resizeEvent(event);
    if (!m_DefaultPlaces.empty()) {
        LayOutControls();
    }
    LayOutStatusBar();
}

void CVexlorDlg::ShowStartLines() {
    ClearStatusList();
    AddStatusLine("  Please connect board to USB-Dongle", LineKind::Plain);
    AddStatusLine("  For download", LineKind::Plain);
    AddStatusLine("  Press Reset on Hardware before click >Start<", LineKind::Plain);
}

void CVexlorDlg::UpdateControls() {
    m_HexFileEdit->setText(m_HexFileText);
    m_HexFileEdit->setCursorPosition(0);
    m_ChecksumEdit->setText(m_ChecksumText);
}

QPushButton* CVexlorDlg::Button(int id) const {
    return qobject_cast<QPushButton*>(Control(id));
}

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
    m_Data.m_HexFile = path.toStdString();
    m_HexFileText = path;
    m_Data.SaveSettings();
    ShowStartLines();
    UpdateControls();
    return true;
}

quill::SequenceResult
CVexlorDlg::RunStep(quill::SequenceResult (quill::DownloadSequences::*step)()) {
    if (m_Sequences.Busy()) {
        return (m_Sequences.*step)(); // Abort, or a refusal: no step ends here
    }
    m_LastErrorRow = -1;
    quill::SequenceResult result = (m_Sequences.*step)();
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

QMenu* CVexlorDlg::BuildContextMenu(QWidget* parent) {
    auto* menu = new QMenu(parent);
    if (!m_AboutEntry.isEmpty()) {
        QAction* about = menu->addAction(m_AboutEntry);
        about->setData(kAboutCommand);
        connect(about, &QAction::triggered, this, [this] { SystemCommand(kAboutCommand); });
        menu->addSeparator();
    }
    QAction* copy = menu->addAction(QStringLiteral("&Copy"), this, [this] {
        QGuiApplication::clipboard()->setText(StatusListText(true, false));
    });
    copy->setEnabled(!m_StatusList->selectedItems().isEmpty());
    menu->addAction(QStringLiteral("Copy &all"), this, [this] {
        QGuiApplication::clipboard()->setText(StatusListText(false, false));
    });
    menu->addAction(QStringLiteral("&Save log\u2026"), this, &CVexlorDlg::SaveLogAs);
    return menu;
}

QString CVexlorDlg::StatusListText(bool onlySelected, bool stamped) const {
    return m_StatusList->LinesText(onlySelected, stamped);
}

bool CVexlorDlg::SaveLog(const QString& path) {
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text)) {
        return false;
    }
    file.write(StatusListText(false, true).toUtf8());
    return file.commit();
}

void CVexlorDlg::SaveLogAs() {
    res::FileChooser& chooser =
        m_Seams.fileChooser != nullptr ? *m_Seams.fileChooser : res::SystemFileChooser();
    res::OpenFileRequest request;
    request.title = QStringLiteral("Save log");
    request.filter = QStringLiteral("Text files (*.txt);;All Files (*)");
    const QFileInfo hex(m_HexFileText);
    request.directory =
        !m_HexFileText.isEmpty() && hex.absoluteDir().exists() ? hex.absolutePath() : QString();
    request.initialName =
        QStringLiteral("quillmark-%1.txt")
            .arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss")));
    const std::optional<QString> chosen = chooser.ChooseSaveFile(this, request);
    if (!chosen || SaveLog(*chosen)) {
        return;
    }
    QMessageBox box(QMessageBox::Warning, QStringLiteral("Save log"),
                    QStringLiteral("The log could not be written to\n%1").arg(*chosen),
                    QMessageBox::Ok, this);
    box.exec();
}

void CVexlorDlg::SystemCommand(int command) {
    if ((command & 0xFFF0) == kAboutCommand) {
        CAboutDlg about(m_Data, this);
        about.exec();
    }
}

void CVexlorDlg::ShowMenuAt(QWidget* widget, const QPoint& globalPos) {
    QMenu* menu = BuildContextMenu(widget);
    if (!menu->isEmpty()) {
        menu->exec(globalPos);
    }
    delete menu;
}

void CVexlorDlg::contextMenuEvent(QContextMenuEvent* event) {
    ShowMenuAt(this, event->globalPos());
}

bool CVexlorDlg::eventFilter(QObject* watched, QEvent* event) {
    // The Menu key in the HEX field opens the window's menu; the mouse keeps the field's own.
    if (watched == m_HexFileEdit && event->type() == QEvent::ContextMenu &&
        static_cast<QContextMenuEvent*>(event)->reason() == QContextMenuEvent::Keyboard) {
        ShowMenuAt(this, m_HexFileEdit->mapToGlobal(QPoint(0, m_HexFileEdit->height())));
        return true;
    }
    return QDialog::eventFilter(watched, event);
}

namespace {

// The single local firmware file a drag carries, or nothing.
QString DroppedHexFile(const QMimeData* mime) {
    if (mime == nullptr || !mime->hasUrls() || mime->urls().size() != 1) {
        return {};
    }
    const QUrl url = mime->urls().constFirst();
    if (!url.isLocalFile()) {
        return {};
    }
    const QString path = url.toLocalFile();
    static const QStringList kFirmware = {
        QStringLiteral("hex"), QStringLiteral("ihex"), QStringLiteral("s19"), QStringLiteral("s28"),
        QStringLiteral("s37"), QStringLiteral("srec"), QStringLiteral("mot"), QStringLiteral("elf"),
        QStringLiteral("axf"), QStringLiteral("out")};
    return kFirmware.contains(QFileInfo(path).suffix(), Qt::CaseInsensitive) ? path : QString();
}

} // namespace

void CVexlorDlg::dragEnterEvent(QDragEnterEvent* event) {
    if (!m_Sequences.Busy() && !DroppedHexFile(event->mimeData()).isEmpty()) {
        event->acceptProposedAction();
    }
}

void CVexlorDlg::dropEvent(QDropEvent* event) {
    const QString path = DroppedHexFile(event->mimeData());
    if (!path.isEmpty() && SetHexFile(path)) {
        event->acceptProposedAction();
    }
}

void CVexlorDlg::keyPressEvent(QKeyEvent* event) {
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    if (enter && focusWidget() == m_HexFileEdit) {
        TakeOverTypedFile(); // Enter confirms the typed path, never the window
        return;
    }
    if (enter && event->modifiers() == Qt::NoModifier &&
        qobject_cast<QPushButton*>(focusWidget()) == nullptr) {
        accept(); // the dialog's default command: the window has no OK button of its own
        return;
    }
    QDialog::keyPressEvent(event);
}

void CVexlorDlg::accept() {
    if (m_Sequences.Busy()) {
        return; // never end the window under a running library call
    }
    QDialog::accept();
}

void CVexlorDlg::reject() {
    if (m_Sequences.Busy()) {
        return;
    }
    QDialog::reject();
}

void CVexlorDlg::ConnectTarget() {
    if (!m_Sequences.Busy()) {
        m_Sequences.SetReadSerial(quill::RunRecorder::ReadSerial());
    }
    if (!RunStep(&quill::DownloadSequences::ConnectTarget).Ok()) {
        return;
    }
    // The operator learns at once that the unit on the fixture is not the one the downloads are
    // for; a download refuses it again before anything is erased.
    const bool identified = m_Sequences.IdentifyTarget().Ok();
    FocusNextStep(); // the read's busy state took the focus off the Flash button
    if (!identified) {
        return;
    }
    const std::string store = quill::RunRecorder::Store();
    if (store.empty()) {
        const std::string why = quill::runs::TargetRefusal(quill::RunRecorder::Setup(m_Data, {}),
                                                           m_Sequences.Connection());
        if (!why.empty()) {
            ShowTargetRefusal(why);
        }
        return;
    }
    // Flash stays off for this unit, so its refusal is recorded here, as a download's would be.
    quill::RunRecorder recorder(m_Data, store);
    if (const std::string why = recorder.CheckTarget(m_Sequences.Connection()); !why.empty()) {
        ShowTargetRefusal(why);
        Deliver(recorder, recorder.Commit());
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
    const std::string store = quill::RunRecorder::Store();
    quill::RunRecorder recorder(m_Data, store);
    if (const std::string why = recorder.CheckTarget(m_Sequences.Connection()); !why.empty()) {
        ShowTargetRefusal(why); // nothing erased
        if (!store.empty()) {
            Deliver(recorder, recorder.Commit());
        }
        return;
    }
    m_Sequences.SetImportFile(recorder.ImportFile(), recorder.ImportRefusal(),
                              recorder.ImportReason());
    const quill::SequenceResult result = RunStep(&quill::DownloadSequences::DownloadImage);
    m_Sequences.SetImportFile({});
    ExplainDownload(result);
    if (store.empty()) {
        return;
    }
    Deliver(recorder, recorder.Finish(result));
}

void CVexlorDlg::Deliver(const quill::RunRecorder& recorder,
                         const quill::records::Delivery& delivery) {
    for (const std::string& line : delivery.lines) {
        ShowRecordLine(line);
    }
    // The window only commits: the server may take long, so whatever goes to it, the runs the
    // outbox holds and one it could not take, goes off the window's thread.
    for (const quill::records::Delivery::Unqueued& run : delivery.unqueued) {
        m_Forwarder.Send(run, recorder.Outbox());
    }
    for (const std::string& server : delivery.servers) {
        m_Forwarder.Start(server, recorder.Outbox());
    }
}

void CVexlorDlg::ExplainDownload(const quill::SequenceResult& result) {
    if (!result.ran || result.Ok()) {
        return;
    }
    if (result.stoppedAt == quill::Step::Import) {
        return; // the sequence said why, on the line under its own
    }
    const int page = m_Phase == quill::Step::Program ? m_PageFigures.done + 1 : 0;
    const int pages = m_Phase == quill::Step::Program ? m_PageFigures.total : 0;
    if (const auto line = quill::DownloadFailureLine(result, page, pages)) {
        ExplainError(*line);
    }
}

void CVexlorDlg::ExplainError(const std::string& latin1) {
    const uint32_t colour = quill::LineColour(LineKind::Plain, m_Data.m_ColorList != 0);
    const QListWidgetItem* explained =
        m_LastErrorRow >= 0 ? m_StatusList->item(m_LastErrorRow) : nullptr;
    if (explained == nullptr) {
        AddStatusLine(latin1, LineKind::Plain);
        return;
    }
    // Stamped as the line it explains, so a saved log stays in time order.
    m_StatusList->InsertColorString(m_LastErrorRow + 1, Latin1(latin1), colour,
                                    explained->data(CColorListBox::kTimeRole).toDateTime());
}

void CVexlorDlg::ShowForwardWarning(const quill::ForwardWarning& warning) {
    if (!warning.outbox) {
        ShowRecordLine(warning.text); // the run could not be kept as asked: the whole line, red
        return;
    }
    AddStatusLine(quill::OutboxWaitingLine(warning.waiting), LineKind::Plain);
    m_StatusList->SetDetail(m_StatusList->count() - 1, QString::fromStdString(warning.text));
    std::fprintf(stderr, "Quillmark: %s\n", warning.text.c_str());
}

void CVexlorDlg::ShowRecordLine(const std::string& line) {
    // The operator sees it in the list; the text is UTF-8, the list shows Latin-1.
    const QByteArray latin1 = QString::fromUtf8(line.c_str()).toLatin1();
    AddStatusLine("  " + latin1.toStdString(), LineKind::Error);
    std::fprintf(stderr, "Quillmark: %s\n", line.c_str());
}

// ---- the view ----

void CVexlorDlg::AddStatusLine(std::string_view text, LineKind kind) {
    const uint32_t colour = quill::LineColour(kind, m_Data.m_ColorList != 0);
    const int index = m_StatusList->AddColorString(Latin1(text), colour);
    if (index < 0) {
        return;
    }
    if (kind == LineKind::Error) {
        m_LastErrorRow = index;
    }
    // The newest line ends at the bottom once the list is full, also after scrolling up.
    const int top = index > 3 ? index - 3 : index;
    m_StatusList->doItemsLayout();
    m_StatusList->verticalScrollBar()->setValue(top);
}

void CVexlorDlg::ClearStatusList() {
    m_StatusList->clear();
    m_LastErrorRow = -1;
}

void CVexlorDlg::Repaint() {
    repaint();
}

std::vector<int> CVexlorDlg::ButtonIds() const {
    std::vector<int> ids;
    for (const auto& [id, widget] : m_Built.controls) {
        if (qobject_cast<QPushButton*>(widget) != nullptr) {
            ids.push_back(id);
        }
    }
    return ids;
}

bool CVexlorDlg::IsButtonEnabled(int id) const {
    const QPushButton* button = Button(id);
    return button != nullptr && button->isEnabled();
}

void CVexlorDlg::EnableButton(int id, bool enabled) {
    if (QPushButton* button = Button(id)) {
        // Disabling the focused button would hand the focus to the HEX field with its text
        // selected; the status list takes it instead.
        if (!enabled && focusWidget() == button) {
            m_StatusList->setFocus(Qt::OtherFocusReason);
        }
        button->setEnabled(enabled);
    }
}

std::string CVexlorDlg::ButtonText(int id) const {
    const QPushButton* button = Button(id);
    return button != nullptr ? button->text().toLatin1().toStdString() : std::string();
}

void CVexlorDlg::SetButtonText(int id, std::string_view text) {
    if (QPushButton* button = Button(id)) {
        button->setText(Latin1(text));
    }
}

void CVexlorDlg::SetProgressRange(int lower, int upper) {
    m_ProgressLower = lower;
    m_ProgressUpper = std::max(lower, upper);
    // An empty range would turn Qt's bar into a busy indicator; it stays an empty bar here.
    m_Progress->setRange(lower, m_ProgressUpper == lower ? lower + 1 : m_ProgressUpper);
    SetProgressPosition(m_ProgressPosition);
}

void CVexlorDlg::SetProgressPosition(int position) {
    // A position beyond the range shows at the nearest end.
    m_ProgressPosition = std::clamp(position, m_ProgressLower, m_ProgressUpper);
    m_Progress->setValue(m_ProgressPosition);
}

void CVexlorDlg::SetProgressText(std::string_view text) {
    // The sequences' texts hold no "%p", "%v" or "%m" for the bar to fill in.
    m_Progress->setFormat(Latin1(text));
    m_Progress->setTextVisible(!text.empty());
}

int CVexlorDlg::ProgressLower() const {
    return m_ProgressLower;
}

int CVexlorDlg::ProgressUpper() const {
    return m_ProgressUpper;
}

int CVexlorDlg::ProgressPosition() const {
    return m_ProgressPosition;
}

void CVexlorDlg::ShowSummary(const quill::SummaryPanes& panes) {
    for (int i = 0; i < kStatusPanes; ++i) {
        QLabel* pane = m_Panes[static_cast<size_t>(i)];
        pane->setText(Latin1(panes[static_cast<size_t>(i)]));
        pane->repaint();
    }
    LayOutStatusBar();
}

bool CVexlorDlg::AskYesNo(std::string_view title, std::string_view text) {
    QMessageBox box(QMessageBox::Warning, Latin1(title), Latin1(text),
                    QMessageBox::Yes | QMessageBox::No, this);
    quill::WidenForTitle(box);
    return box.exec() == QMessageBox::Yes;
}

void CVexlorDlg::StepBegins(quill::Step step) {
    m_Phase = step;
    m_PageFigures = {};
}

void CVexlorDlg::PageProgressShown(const quill::PageFigures& figures) {
    m_PageFigures = figures;
}

void CVexlorDlg::PumpEvents() {
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}
