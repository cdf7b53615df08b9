// The window itself: its controls from the template, the status bar, the layout at any size,
// the menu, the log and the window's events. Its commands are VexlorCommands.cpp, what the
// sequences show VexlorView.cpp.
#include "app/VexlorDlg.h"

#include "Orvel_Core.h"
#include "app/AboutDlg.h"
#include "app/ColorListBox.h"
#include "app/ConfigSheet.h"
#include "config/AppData.h"
#include "resources/FileChooser.h"
#include "resources/Strings.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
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
#include <QStatusBar>

using quill::LineKind;
namespace res = quill::res;

namespace {

// The settings are loaded last, once the defaults and the settings file's path are assigned.
// OnInitDialog runs this only when no startUp seam is given.
void DefaultStartUp(CAppData& data) {
    data.AssignProgramDir();
    data.AssignDefaults();
    data.AssignSettingsFile();
    data.LoadSettings();
}

} // namespace

// m_Sequences receives this window as its view while the control pointers are still null, so
// nothing may be shown through it until BuildDialog and the casts below are done.
CVexlorDlg::CVexlorDlg(CAppData& data, VexlorDlgSeams seams, QWidget* parent)
    : QDialog(parent), m_Data(data), m_Seams(std::move(seams)), m_Sequences(*this, data),
      m_hIcon(QString::fromLatin1(res::kIconPath)) {
    // The busy state lives outside the window, so it is reset before the handlers that ask for it
    // are connected.
    quill::ResetBusyState();

    const res::DialogTemplate* tmpl = res::FindDialogTemplate(res::kMainTemplate);
    // The factory supplies only the status list, as a CColorListBox; nullptr leaves every other
    // control to the builder. Without it the cast to CColorListBox below would yield null.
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
    // Lets eventFilter see the field's context menu events before the field handles them.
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
    // Qt emits editingFinished on Enter and when the field loses the focus, so a typed path is
    // also taken over when the user clicks elsewhere.
    connect(m_HexFileEdit, &QLineEdit::editingFinished, this, &CVexlorDlg::TakeOverTypedFile);

    // Comes last because it labels buttons, writes to the status list and fills both fields, all
    // through the pointers set above.
    OnInitDialog();
}

// The child widgets are deleted by QWidget's destructor, after this class's members are gone. A
// late editingFinished would make TakeOverTypedFile compare against a destroyed m_HexFileText.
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

    // Must run before the rest of this method: the HEX path, the checksum line and the summary are
    // taken from the data it fills in.
    if (m_Seams.startUp) {
        m_Seams.startUp(m_Data);
    } else {
        DefaultStartUp(m_Data);
    }

    ShowStartLines();
    // The settings hold the path in UTF-8 on every system (QFile's names are ANSI on Windows).
    m_HexFileText = QString::fromStdString(m_Data.m_HexFile);
    m_ChecksumText = ChecksumLine();
    UpdateControls();
    RefreshSummary();
}

// Besides building the panes, this records the default size and the control places that
// LayOutControls works from, so it must run while the controls still sit where the template put
// them.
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
        // Only the last pane gets a stretch factor and a minimum instead of a fixed width: it
        // takes the spare width of a larger window while the others keep theirs.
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
    // A snapshot taken before the first resize. While it is empty, resizeEvent leaves the controls
    // alone.
    for (const auto& [id, widget] : m_Built.controls) {
        m_DefaultPlaces.emplace_back(widget, widget->geometry());
    }
    setMinimumSize(m_DefaultSize);
    resize(m_DefaultSize);
    setSizeGripEnabled(false); // the status bar's corner would sit on the last pane
    // Qt holds back the resize event of a hidden window until it is shown, so the bar is placed
    // again here for the new size.
    LayOutStatusBar();
}

// Each place is computed from the default one, not the current one, so repeated resizing adds up
// no error. With a window 100 pixels wider and 50 taller, the HEX field widens by 100, Browse
// moves right by 100, the status list and group boxes grow by both, the progress bar moves down 50
// and widens by 100, and Exit moves by both.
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
    // Adding half the divisor rounds to the nearest pixel: a width of 80 at base 8 gives (640 + 3)
    // / 6 = 107, and at base 6 it stays 80. The maximum above keeps a narrower font from shrinking
    // the panes.
    return (kPaneWidths[static_cast<size_t>(index)] * baseX + kOriginalBaseX / 2) / kOriginalBaseX;
}

// The bar is placed by hand along the bottom edge, since QDialog reserves no room for one. A
// resize may come before CreateStatusBar has made it, hence the null check.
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

// Clears the log first, so choosing another file through SetHexFile also drops the lines of
// earlier steps.
void CVexlorDlg::ShowStartLines() {
    ClearStatusList();
    AddStatusLine("  Please connect board to USB-Dongle", LineKind::Plain);
    AddStatusLine("  For download", LineKind::Plain);
    AddStatusLine("  Press Reset on Hardware before click >Start<", LineKind::Plain);
}

// Overwrites whatever the HEX field shows, so a typed path must have reached m_HexFileText before
// this runs. setText does not emit editingFinished, so TakeOverTypedFile is not triggered from
// here.
void CVexlorDlg::UpdateControls() {
    m_HexFileEdit->setText(m_HexFileText);
    // setText leaves the cursor at the end, which would scroll a long path's beginning out of
    // view.
    m_HexFileEdit->setCursorPosition(0);
    m_ChecksumEdit->setText(m_ChecksumText);
}

// Yields null when the control is not a push button, so a caller unsure of the id must check.
QPushButton* CVexlorDlg::Button(int id) const {
    return qobject_cast<QPushButton*>(Control(id));
}

// The caller shows the menu and may delete it; until then it belongs to `parent`. Whether Copy is
// enabled is decided here from the current selection, so a menu is built for each use and not
// kept.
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
    // The result of write needs no check: QSaveFile remembers a write error, and commit then fails
    // and leaves an existing file at `path` as it was.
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
    // An empty directory leaves the starting folder to the chooser, when no file is set or its
    // folder no longer exists.
    request.directory =
        !m_HexFileText.isEmpty() && hex.absoluteDir().exists() ? hex.absolutePath() : QString();
    request.initialName =
        QStringLiteral("quillmark-%1.txt")
            .arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss")));
    const std::optional<QString> chosen = chooser.ChooseSaveFile(this, request);
    // Cancelling and a successful save both end silently; only a failed write goes on to the
    // message box.
    if (!chosen || SaveLog(*chosen)) {
        return;
    }
    QMessageBox box(QMessageBox::Warning, QStringLiteral("Save log"),
                    QStringLiteral("The log could not be written to\n%1").arg(*chosen),
                    QMessageBox::Ok, this);
    box.exec();
}

void CVexlorDlg::SystemCommand(int command) {
    // The low four bits are masked off because Windows uses them itself in system commands: 16 to
    // 31 all open the about box, 32 does not.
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
    // exec returns only once the menu has closed, so it can be deleted here instead of piling up
    // under its parent with every opening.
    delete menu;
}

void CVexlorDlg::contextMenuEvent(QContextMenuEvent* event) {
    ShowMenuAt(this, event->globalPos());
}

bool CVexlorDlg::eventFilter(QObject* watched, QEvent* event) {
    // The Menu key in the HEX field opens the window's menu; the mouse keeps the field's own.
    if (watched == m_HexFileEdit && event->type() == QEvent::ContextMenu &&
        static_cast<QContextMenuEvent*>(event)->reason() == QContextMenuEvent::Keyboard) {
        // A key press has no useful mouse position, so the menu opens at the field's lower left
        // corner. Returning true keeps the field's own menu from opening as well.
        ShowMenuAt(this, m_HexFileEdit->mapToGlobal(QPoint(0, m_HexFileEdit->height())));
        return true;
    }
    return QDialog::eventFilter(watched, event);
}

namespace {

// The single local firmware file (or recipe) a drag carries, or nothing.
QString DroppedHexFile(const QMimeData* mime) {
    // Several files at once are refused rather than one being picked; an empty string is the
    // refusal both drag handlers test for.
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
        QStringLiteral("axf"), QStringLiteral("out"),  QStringLiteral("toml")}; // a recipe
    // Only the part after the last dot counts, in either case: "APP.HEX" is taken, "app.hex.bak"
    // is not.
    return kFirmware.contains(QFileInfo(path).suffix(), Qt::CaseInsensitive) ? path : QString();
}

} // namespace

// An enter event left unaccepted makes Qt refuse the drag, so no drop follows from it.
void CVexlorDlg::dragEnterEvent(QDragEnterEvent* event) {
    if (!m_Sequences.Busy() && !DroppedHexFile(event->mimeData()).isEmpty()) {
        event->acceptProposedAction();
    }
}

void CVexlorDlg::dropEvent(QDropEvent* event) {
    const QString path = DroppedHexFile(event->mimeData());
    // A step may have begun since the drag entered; SetHexFile then returns false and the drop is
    // not accepted.
    if (!path.isEmpty() && SetHexFile(path)) {
        event->acceptProposedAction();
    }
}

void CVexlorDlg::keyPressEvent(QKeyEvent* event) {
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    // QLineEdit passes Enter on to its parent after emitting editingFinished, so it arrives here
    // too. The second takeover finds the text unchanged and does nothing.
    if (enter && focusWidget() == m_HexFileEdit) {
        TakeOverTypedFile(); // Enter confirms the typed path, never the window
        return;
    }
    // A focused button is left to QDialog, so that Enter presses that button instead of ending the
    // window.
    if (enter && event->modifiers() == Qt::NoModifier &&
        qobject_cast<QPushButton*>(focusWidget()) == nullptr) {
        accept(); // the dialog's default command: the window has no OK button of its own
        return;
    }
    // Escape is handled in here: QDialog calls reject(), which lands in the override below.
    QDialog::keyPressEvent(event);
}

void CVexlorDlg::accept() {
    if (m_Sequences.Busy()) {
        return; // never end the window under a running library call
    }
    QDialog::accept();
}

// Escape and the title bar's close button both arrive here. Returning without hiding the window
// also cancels the close, because QDialog ignores a close event that leaves it visible.
void CVexlorDlg::reject() {
    if (m_Sequences.Busy()) {
        return;
    }
    QDialog::reject();
}
