// The station window's widgets over the model; the batch's children are read on a timer, so the
// window stays live while they flash.
#include "station/StationWindow.h"

#include "app/ColorListBox.h"
#include "cli/Events.h"
#include "cli/Gang.h"
#include "records/Record.h"
#include "resources/FileChooser.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QCloseEvent>
#include <QDateTime>
#include <QFile>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QSaveFile>
#include <QSettings>
#include <QShortcut>
#include <QTimer>
#include <QVBoxLayout>

#include <cmath>
#include <cstdlib>

namespace quill::station {
namespace {

const QColor kProblemColour(0xc6, 0x28, 0x28);
constexpr int kPollMs = 50;      // the children's events, while a batch runs
constexpr int kDonglesMs = 1000; // plug and unplug, while none runs

// The list's colours, 0x00BBGGRR.
constexpr uint32_t kGreen = 0x00007A00;
constexpr uint32_t kRed = 0x000000C0;
// Red sits in the low byte: 0x000070C0 is red 0xC0, green 0x70, blue 0. Written in the usual
// RRGGBB order it would come out blue.
constexpr uint32_t kAmber = 0x000070C0;
constexpr uint32_t kGrey = 0x00606060;

QString Now() {
    return QTime::currentTime().toString(QStringLiteral("HH:mm:ss"));
}

// The list colour of a result line. Failed has no case of its own and takes the default's red, as
// would a state added later without a case here.
uint32_t ColourOf(SlotState state) {
    switch (state) {
    case SlotState::Passed:
        return kGreen;
    case SlotState::FixtureFault:
        return kAmber;
    case SlotState::Aborted:
        return kGrey;
    default:
        return kRed;
    }
}

} // namespace

// Builds the widgets, restores the stored settings into them, then reads the firmware and the
// dongles. The setup is moved into setup_ first, so the body must use setup_ and not the
// parameter. Stored values are put into their widgets before the signals are connected, so
// restoring one does not store it again.
StationWindow::StationWindow(StationSetup setup, QWidget* parent)
    : QWidget(parent), setup_(std::move(setup)) {
    setWindowTitle(QStringLiteral("Quillmark Station"));
    settings_ = std::make_unique<QSettings>(QString::fromStdString(setup_.settingsIni),
                                            QSettings::IniFormat);
    auto* top = new QVBoxLayout(this);

    auto* firmwareRow = new QHBoxLayout;
    firmwareLine_ = new QLabel(this);
    firmwareLine_->setObjectName(QStringLiteral("firmware"));
    firmwareLine_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    QFont bold = firmwareLine_->font();
    bold.setBold(true);
    firmwareLine_->setFont(bold);
    browse_ = new QPushButton(QStringLiteral("&Browse..."), this);
    browse_->setObjectName(QStringLiteral("browse"));
    // A recipe fixes the file; a line engineer may hide the button from operators.
    browse_->setVisible(setup_.options.recipe.empty() &&
                        settings_->value(QStringLiteral("browse"), true).toBool());
    connect(browse_, &QPushButton::clicked, this, &StationWindow::Browse);
    firmwareRow->addWidget(firmwareLine_, 1);
    firmwareRow->addWidget(browse_);
    top->addLayout(firmwareRow);

    auto* scanRow = new QHBoxLayout;
    auto* operatorLabel = new QLabel(QStringLiteral("&Operator:"), this);
    scanRow->addWidget(operatorLabel);
    operator_ = new QLineEdit(this);
    operatorLabel->setBuddy(operator_);
    operator_->setObjectName(QStringLiteral("operator"));
    operator_->setMaxLength(64);
    operator_->setText(settings_->value(QStringLiteral("operator")).toString());
    // editingFinished comes on Enter or when the focus leaves the field; sync writes the file at
    // once instead of leaving it to Qt's own time.
    connect(operator_, &QLineEdit::editingFinished, this, [this] {
        settings_->setValue(QStringLiteral("operator"), operator_->text().trimmed());
        settings_->sync();
    });
    scanRow->addWidget(operator_);
    auto* scanLabel = new QLabel(QStringLiteral("S&can:"), this);
    scanRow->addWidget(scanLabel);
    scan_ = new QLineEdit(this);
    scanLabel->setBuddy(scan_);
    scan_->setObjectName(QStringLiteral("scan"));
    // One more than the model takes: a 70-character scan is cut to 65 and still refused as too
    // long. A limit of 64 would cut it to a wrong serial of a valid length.
    scan_->setMaxLength(static_cast<int>(kMaxScan) + 1);
    scan_->setPlaceholderText(QStringLiteral("scan a unit's barcode"));
    connect(scan_, &QLineEdit::returnPressed, this, &StationWindow::TakeScan);
    scanRow->addWidget(scan_, 1);
    scans_ = new QCheckBox(QStringLiteral("Scan each unit"), this);
    scans_->setObjectName(QStringLiteral("scans"));
    scans_->setChecked(settings_->value(QStringLiteral("scans"), true).toBool());
    // toggled is not connected yet, and setChecked would not emit it for an unchanged value, so
    // the model is told here.
    model_.SetScans(scans_->isChecked());
    connect(scans_, &QCheckBox::toggled, this, [this](bool on) {
        model_.SetScans(on);
        settings_->setValue(QStringLiteral("scans"), on);
        settings_->sync();
        scan_->setEnabled(on);
        Redraw();
    });
    scanRow->addWidget(scans_);
    start_ = new QPushButton(QStringLiteral("Start (F7)"), this);
    start_->setObjectName(QStringLiteral("start"));
    abort_ = new QPushButton(QStringLiteral("Abort (Esc)"), this);
    abort_->setObjectName(QStringLiteral("abort"));
    connect(start_, &QPushButton::clicked, this, &StationWindow::StartBatch);
    connect(abort_, &QPushButton::clicked, this, &StationWindow::AbortBatch);
    scanRow->addWidget(start_);
    scanRow->addWidget(abort_);
    top->addLayout(scanRow);

    message_ = new QLabel(this);
    message_->setObjectName(QStringLiteral("message"));
    message_->setFont(bold);
    message_->setWordWrap(true);
    top->addWidget(message_);

    tilesArea_ = new QWidget(this);
    grid_ = new QGridLayout(tilesArea_);
    grid_->setSpacing(6);
    top->addWidget(tilesArea_, 1);

    shift_ = new QLabel(this);
    shift_->setObjectName(QStringLiteral("shift"));
    top->addWidget(shift_);
    results_ = new CColorListBox(this);
    results_->setObjectName(QStringLiteral("results"));
    results_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    results_->setContextMenuPolicy(Qt::CustomContextMenu);
    // The list's height is capped and the tiles' area has the stretch, so a taller window gives
    // its room to the tiles.
    results_->setMaximumHeight(160);
    connect(results_, &QWidget::customContextMenuRequested, this, &StationWindow::ResultsMenu);
    top->addWidget(results_);

    // The keys work wherever the focus is, as the buttons they stand for.
    auto* f7 = new QShortcut(QKeySequence(Qt::Key_F7), this);
    f7->setContext(Qt::WindowShortcut);
    // The shortcut calls the slot directly, not through the button, so a disabled button does not
    // stop the key. What must hold before a start or an abort is therefore checked in StartBatch
    // and AbortBatch.
    connect(f7, &QShortcut::activated, this, &StationWindow::StartBatch);
    auto* esc = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    esc->setContext(Qt::WindowShortcut);
    connect(esc, &QShortcut::activated, this, &StationWindow::AbortBatch);

    // Ctrl+Q closes the window (refused while a batch runs).
    auto* quitCtrlQ = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q), this);
    connect(quitCtrlQ, &QShortcut::activated, this, &QWidget::close);

    // StartBatch starts this timer and Poll stops it when the batch is over. The dongle timer runs
    // as long as the window, and its handler returns early during a batch.
    poll_ = new QTimer(this);
    poll_->setInterval(kPollMs);
    connect(poll_, &QTimer::timeout, this, &StationWindow::Poll);
    dongles_ = new QTimer(this);
    dongles_->setInterval(kDonglesMs);
    connect(dongles_, &QTimer::timeout, this, &StationWindow::RefreshDongles);

    ShowFirmware();
    RefreshDongles();
    // RefreshDongles draws only on a change, and with no dongle attached there is none; this call
    // sets the buttons and the hint in that case too.
    Redraw();
    dongles_->start();
    scan_->setFocus();
    resize(900, 640);
}

StationWindow::~StationWindow() = default;

// Reads the firmware named by the options into firmware_ and shows it as one line, red if there is
// a problem. StartBatch goes by firmware_, so a change to setup_.options must be followed by this
// call, as in Browse.
void StationWindow::ShowFirmware() {
    firmware_ = ReadFirmware(setup_.options);
    QStringList parts;
    if (!firmware_.recipe.isEmpty()) {
        parts << QStringLiteral("Recipe %1:").arg(firmware_.recipe);
    }
    parts << (firmware_.file.isEmpty() ? QStringLiteral("no firmware") : firmware_.file);
    if (!firmware_.format.isEmpty()) {
        parts << firmware_.format;
    }
    if (!firmware_.sha12.isEmpty()) {
        parts << QStringLiteral("SHA-256 %1").arg(firmware_.sha12);
    }
    parts << (firmware_.expect.isEmpty() ? QStringLiteral("any target")
                                         : QStringLiteral("target %1").arg(firmware_.expect));
    if (firmware_.readSerial) {
        parts << QStringLiteral("serial checked against the scan");
    }
    if (!setup_.options.station.empty()) {
        parts << QStringLiteral("station %1").arg(FromUtf8(setup_.options.station));
    }
    QString text = parts.join(QStringLiteral("   "));
    if (!firmware_.problem.isEmpty()) {
        text += QStringLiteral("   (%1)").arg(firmware_.problem);
    }
    firmwareLine_->setText(text);
    SetTextColour(firmwareLine_, firmware_.problem.isEmpty() ? QColor() : kProblemColour);
}

void StationWindow::Browse() {
    res::OpenFileRequest request;
    request.title = QStringLiteral("Firmware");
    request.filter = QStringLiteral("Firmware (*.hex *.s19 *.srec *.elf);;All Files (*)");
    // Without a choice the file and its line stay as they are.
    if (const std::optional<QString> chosen =
            res::SystemFileChooser().ChooseOpenFile(this, request)) {
        setup_.options.hexFile = chosen->toStdString();
        ShowFirmware();
        Redraw();
    }
}

// Lists the attached dongles and hands them to the model, which keeps the slots by port. During a
// batch nothing is listed; what was plugged or pulled meanwhile is taken up when Poll calls this
// at the batch's end.
void StationWindow::RefreshDongles() {
    if (model_.Running()) {
        return;
    }
    std::vector<cli::GangMember> members;
    std::vector<orvel::platform::UsbDongle> skipped;
    std::string error;
    cli::ResolveGang(setup_.options.dongles, &members, &skipped, &error);
    std::vector<Dongle> dongles;
    for (const cli::GangMember& m : members) {
        // Named dongles that are not attached have no port: no tile until they are.
        if (!m.port.empty()) {
            dongles.push_back({m.serial, m.port});
        }
    }
    // A copy, because Slots() refers to the very vector that SetDongles changes; a reference would
    // be compared with itself and never differ.
    const std::vector<Slot> before = model_.Slots();
    model_.SetDongles(std::move(dongles));
    // Once a second: drawn again only when a dongle came or went.
    if (model_.Slots().size() != before.size() || tiles_.size() != before.size() ||
        !std::equal(before.begin(), before.end(), model_.Slots().begin(),
                    [](const Slot& a, const Slot& b) {
                        // This form of std::equal reads as many slots from the second list as the
                        // first one has, so the size test must come before it. Unit, state and
                        // progress are not compared: the calls that change them see to their own
                        // redraw.
                        return a.dongle.port == b.dongle.port &&
                               a.dongle.serial == b.dongle.serial && a.present == b.present;
                    })) {
        Redraw();
    }
}

void StationWindow::TakeScan() {
    const QString text = scan_->text().trimmed();
    // Cleared before the outcome is known, so the next scan does not run on from a refused one.
    scan_->clear();
    std::string error;
    if (!model_.Scan(text.toStdString(), &error)) {
        Say(FromUtf8(error), true);
        QApplication::beep();
        return;
    }
    // Drops an earlier refusal, which lets Redraw put its hint back.
    Say({}, false);
    Redraw();
}

// After the checks the order matters: the model sets its slots Running and returns them, the
// runner starts on exactly those, and only then does the timer begin to poll the runner. Redraw
// comes last, to show the new state and lock the controls.
void StationWindow::StartBatch() {
    std::string why;
    // A problem stops the start here only when there is no file either; with a file named, it
    // stays in red on the firmware line and the model's check decides.
    if (!firmware_.problem.isEmpty() && firmware_.file.isEmpty()) {
        Say(QStringLiteral("Cannot start: %1").arg(firmware_.problem), true);
        return;
    }
    if (!model_.CanStart(&why)) {
        Say(QStringLiteral("Cannot start: %1").arg(FromUtf8(why)), true);
        return;
    }
    // F7 leaves the focus where it is, so an edit of the operator's name may not have been
    // reported as finished; it is stored here as well.
    settings_->setValue(QStringLiteral("operator"), operator_->text().trimmed());
    BatchSetup batch;
    batch.cli = setup_.cli;
    batch.options = setup_.options;
    // One id covers the whole batch, however many slots run in it; batch_ keeps it for the window.
    batch.batch = records::NewRunId();
    batch.operatorName = operator_->text().trimmed().toStdString();
    batch_ = FromUtf8(batch.batch);
    const std::vector<Slot> current = model_.Start();
    runner_.Start(batch, current, model_, Now().toStdString());
    poll_->start();
    Say({}, false);
    Redraw();
}

// Asks the runner to stop and returns. The model is not touched here, so the slots stay Running
// and polling goes on until the runner reports the batch over. Esc also gets here with no batch,
// hence the check.
void StationWindow::AbortBatch() {
    if (!model_.Running()) {
        return;
    }
    runner_.Abort();
    Say(QStringLiteral("Aborting: each run ends with its record"), false);
}

// Called every 50 ms during a batch. The runner feeds the model, and the model's change counter,
// taken before and after, tells whether there is anything to draw, so a quiet tick costs no
// redraw.
void StationWindow::Poll() {
    const uint64_t before = model_.Changes();
    const bool active = runner_.Poll(model_, 0, Now().toStdString());
    if (!active) {
        // RefreshDongles catches up with what it skipped during the batch, but draws only when a
        // dongle came or went. Redraw therefore follows in any case, to show the last results and
        // free the controls.
        poll_->stop();
        RefreshDongles();
        SayBatchDone();
        Redraw();
    } else if (model_.Changes() != before) {
        Redraw();
    }
}

// Counts the slots by the state they show now; idle and ready ones add to no count. Three passed
// and one failed give "Batch done: 3 passed, 1 failed (red: put aside)"; apart from passed, a
// count of zero is left out.
void StationWindow::SayBatchDone() {
    int passed = 0, failed = 0, faults = 0, aborted = 0;
    for (const Slot& s : model_.Slots()) {
        passed += s.state == SlotState::Passed ? 1 : 0;
        failed += s.state == SlotState::Failed ? 1 : 0;
        faults += s.state == SlotState::FixtureFault ? 1 : 0;
        aborted += s.state == SlotState::Aborted ? 1 : 0;
    }
    QStringList steps{QStringLiteral("Batch done: %1 passed").arg(passed)};
    if (failed > 0) {
        steps << QStringLiteral("%1 failed (red: put aside)").arg(failed);
    }
    if (faults > 0) {
        steps << QStringLiteral("%1 fixture fault (amber: check the dongle, flash again)")
                     .arg(faults);
    }
    if (aborted > 0) {
        steps << QStringLiteral("%1 aborted (flash again)").arg(aborted);
    }
    Say(steps.join(QStringLiteral(", ")) +
            QStringLiteral(". Take the units out and scan the next ones."),
        false);
}

// The "said" property records what was said apart from the label's text, as the label also shows
// Redraw's hints. While it is not empty, Redraw leaves the label alone. An empty text hands the
// label back, but it stays blank until the next Redraw, so callers that clear it draw afterwards.
void StationWindow::Say(const QString& text, bool problem) {
    message_->setProperty("said", text);
    SetTextColour(message_, problem ? kProblemColour : QColor());
    message_->setText(text);
}

// Brings the widgets in line with the model. Tile and slot belong together by index, so tiles_
// must be as long as the slots before the loop that fills them; tiles are made anew only when the
// number of slots changes.
void StationWindow::Redraw() {
    const std::vector<Slot>& current = model_.Slots();
    if (tiles_.size() != current.size()) {
        for (StationTile* t : tiles_) {
            // Deleting a widget also takes it out of its parent and its layout, so the grid keeps
            // no stale entry.
            delete t;
        }
        tiles_.clear();
        // As near to a square as the count allows: 10 slots give ceil(3.16) = 4 columns, and index
        // 6 lands in row 6 / 4 = 1, column 6 % 4 = 2. No slots would give 0, raised to 1.
        const int columns = std::max(
            1, static_cast<int>(std::ceil(std::sqrt(static_cast<double>(current.size())))));
        for (size_t i = 0; i < current.size(); ++i) {
            auto* tile = new StationTile(tilesArea_);
            grid_->addWidget(tile, static_cast<int>(i) / columns, static_cast<int>(i) % columns);
            tiles_.push_back(tile);
        }
    }
    for (size_t i = 0; i < current.size(); ++i) {
        tiles_[i]->setObjectName(QStringLiteral("slot-%1").arg(current[i].number));
        tiles_[i]->Show(current[i]);
    }
    const bool running = model_.Running();
    // During a batch only Abort is open of these; the scan mode, the file and the operator's name
    // are locked until it ends.
    start_->setEnabled(!running && model_.CanStart());
    abort_->setEnabled(running);
    scans_->setEnabled(!running);
    browse_->setEnabled(!running);
    operator_->setEnabled(!running);
    if (message_->property("said").toString().isEmpty()) {
        // What to do next, when nothing more pressing was said.
        QString next;
        if (current.empty()) {
            next = QStringLiteral("No dongle found: plug the fixture's dongles in; the tiles "
                                  "appear by themselves.");
        } else if (running) {
            next = QStringLiteral("Flashing batch: keep the units in place. Esc aborts all.");
        } else if (model_.CanStart()) {
            next = model_.Scans() ? QStringLiteral("Scan more units, or press F7 to flash the "
                                                   "scanned ones.")
                                  : QStringLiteral("Put the units in and press F7.");
        } else {
            next = QStringLiteral("Scan the units into the slots in order, then press F7.");
        }
        // Set directly and not through Say, so "said" stays empty and the next Redraw may replace
        // the hint.
        message_->setText(next);
    }
    RedrawShift();
    WriteStates();
}

void StationWindow::RedrawShift() {
    const Shift& s = model_.ShiftCounts();
    // No value before the first unit, shown as "-"; otherwise one decimal, so 7 first passes in 8
    // units read "87.5 %".
    const std::optional<double> yield = s.FirstPassYield();
    shift_->setText(
        QStringLiteral("Shift: %1 units, %2 passed, %3 failed, first-pass yield %4   "
                       "(apart: %5 fixture faults, %6 refused, %7 aborted)")
            .arg(s.units)
            .arg(s.passed)
            .arg(s.failed)
            .arg(yield ? QStringLiteral("%1 %").arg(*yield, 0, 'f', 1) : QStringLiteral("-"))
            .arg(s.fixtureFaults)
            .arg(s.refused)
            .arg(s.aborted));
    // The list is made again only when a run ended, so a selection survives the progress.
    if (shown_ == model_.Logged()) {
        return;
    }
    // The model's running count is compared, not the list's length: once the list is full its
    // length stays at 20 while its lines still change.
    shown_ = model_.Logged();
    results_->clear();
    for (const ResultLine& r : model_.LastResults()) {
        const QString text = QStringLiteral("%1  slot %2  %3  %4")
                                 .arg(FromUtf8(r.time))
                                 .arg(r.slot)
                                 .arg(r.unit.empty() ? QStringLiteral("-") : FromUtf8(r.unit))
                                 .arg(FromUtf8(r.text));
        results_->AddColorString(text, ColourOf(r.state));
    }
}

QString StationWindow::ResultsText(bool onlySelected, bool stamped) const {
    return results_->LinesText(onlySelected, stamped);
}

// The menu lives on the stack: exec blocks until it closes, and a chosen action runs before exec
// returns, so the lambdas need no more than this.
void StationWindow::ResultsMenu(const QPoint& at) {
    QMenu menu(this);
    QAction* copy = menu.addAction(QStringLiteral("&Copy"), this, [this] {
        QGuiApplication::clipboard()->setText(ResultsText(true, false));
    });
    // Copy takes the selected lines only, so without a selection it is greyed out.
    copy->setEnabled(!results_->selectedItems().isEmpty());
    menu.addAction(QStringLiteral("Copy &all"), this,
                   [this] { QGuiApplication::clipboard()->setText(ResultsText(false, false)); });
    menu.addAction(QStringLiteral("&Save log\u2026"), this, [this] {
        res::OpenFileRequest request;
        request.title = QStringLiteral("Save log");
        request.filter = QStringLiteral("Text files (*.txt);;All Files (*)");
        request.initialName =
            QStringLiteral("quillmark-station-%1.txt")
                .arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss")));
        const std::optional<QString> chosen =
            res::SystemFileChooser().ChooseSaveFile(this, request);
        if (!chosen) {
            return;
        }
        // QSaveFile writes to a temporary file and replaces the chosen one only in commit, so a
        // failure at any of the three steps leaves an existing log as it was and brings up the
        // warning.
        QSaveFile file(*chosen);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Text) ||
            file.write(ResultsText(false, true).toUtf8()) < 0 || !file.commit()) {
            QMessageBox box(QMessageBox::Warning, QStringLiteral("Save log"),
                            QStringLiteral("The log could not be written to\n%1").arg(*chosen),
                            QMessageBox::Ok, this);
            box.exec();
        }
    });
    // A scroll area reports the click in its viewport's coordinates, so it is the viewport that
    // maps the point to the screen.
    menu.exec(results_->viewport()->mapToGlobal(at));
}

void StationWindow::WriteStates() {
    if (setup_.statesFile.empty()) {
        return;
    }
    // One line per tile, rewritten whole when a state changes (progress is left out).
    QString text;
    for (const Slot& s : model_.Slots()) {
        // The number goes in first and the five texts in one call, so a "%" in a unit or message
        // is not taken for a marker. A running slot gives its phase alone: StateLine adds the page
        // and the time left, which would rewrite the file throughout the run.
        text += QStringLiteral("slot-%1\t%2\t%3\t%4\t%5\t%6\n")
                    .arg(s.number)
                    .arg(FromUtf8(s.dongle.serial), FromUtf8(s.dongle.port),
                         QString::fromLatin1(StateName(s.state).data()),
                         s.UnitShown().empty() ? QStringLiteral("-") : FromUtf8(s.UnitShown()),
                         s.state == SlotState::Running
                             ? QStringLiteral("running %1").arg(FromUtf8(s.phase))
                             : FromUtf8(StateLine(s)));
    }
    if (text == lastStates_) {
        return;
    }
    // The file is replaced only in commit, so its reader finds a whole listing, old or new.
    // Without the Text flag the lines end in "\n" on Windows too.
    QSaveFile file(QString::fromStdString(setup_.statesFile));
    if (file.open(QIODevice::WriteOnly) && file.write(text.toUtf8()) >= 0 && file.commit()) {
        // Remembered only after a successful commit: a failed write is tried again at the next
        // Redraw, even if no state has changed.
        lastStates_ = text;
    }
}

// Ctrl+Q comes here too, as it calls close(). ignore() keeps the window open, and with it the
// timer that reads the runs to their end.
void StationWindow::closeEvent(QCloseEvent* event) {
    if (model_.Running()) {
        // Closing mid-batch would leave half-programmed units without a word on the screen.
        Say(QStringLiteral("A batch is running: press Esc to abort it first"), true);
        event->ignore();
        return;
    }
    event->accept();
}

} // namespace quill::station
