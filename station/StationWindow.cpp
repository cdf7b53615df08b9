// The station window's widgets over the model; the batch's children are read on a timer, so the
// window stays live while they flash.
#include "station/StationWindow.h"

#include "app/ColorListBox.h"
#include "cli/Events.h"
#include "cli/Gang.h"
#include "config/AppData.h"
#include "config/SettingsFile.h"
#include "records/Record.h"
#include "resources/FileChooser.h"
#include "runs/Recipe.h"
#include "runs/Setup.h"

#include "base/SafeOpen.h"
#include "base/Sha256.h"
#include "hex/Firmware.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QCloseEvent>
#include <QDateTime>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QProgressBar>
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

constexpr int kPollMs = 50;      // the children's events, while a batch runs
constexpr int kDonglesMs = 1000; // plug and unplug, while none runs

// The list's colours, 0x00BBGGRR.
constexpr uint32_t kGreen = 0x00007A00;
constexpr uint32_t kRed = 0x000000C0;
constexpr uint32_t kAmber = 0x000070C0;
constexpr uint32_t kGrey = 0x00606060;

QString FromUtf8(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QString Now() {
    return QTime::currentTime().toString(QStringLiteral("HH:mm:ss"));
}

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

// What the operator does next with the unit in this slot.
QString NextStep(const Slot& s, bool scans) {
    switch (s.state) {
    case SlotState::Idle:
        return !s.present ? QStringLiteral("Plug the dongle in again")
               : scans    ? QStringLiteral("Put a unit in and scan it")
                          : QStringLiteral("Put a unit in");
    case SlotState::Ready:
        return QStringLiteral("Press F7 to start");
    case SlotState::Running:
        return QStringLiteral("Keep the unit in place");
    case SlotState::Passed:
        return QStringLiteral("Take the unit out");
    case SlotState::Failed:
        if (s.runId.empty()) {
            return QStringLiteral("Not run: the station's setup was refused; call the line "
                                  "engineer");
        }
        return s.exitCode == records::kExitWrongTarget
                   ? QStringLiteral("Wrong unit: nothing erased; check the unit and its label")
                   : QStringLiteral("Put the unit aside as failed");
    case SlotState::FixtureFault:
        return s.present ? QStringLiteral("Fixture fault: check dongle and cable, flash again")
                         : QStringLiteral("Dongle unplugged: plug it in, flash the unit again");
    case SlotState::Aborted:
        return QStringLiteral("Aborted: the unit is only partly programmed; flash it again");
    }
    return {};
}

QString StyleOf(SlotState state) {
    switch (state) {
    case SlotState::Passed:
        return QStringLiteral("background:#2e7d32;color:white;");
    case SlotState::Failed:
        return QStringLiteral("background:#c62828;color:white;");
    case SlotState::FixtureFault:
        return QStringLiteral("background:#ffa000;color:black;");
    case SlotState::Aborted:
        return QStringLiteral("background:#757575;color:white;");
    case SlotState::Running:
        return QStringLiteral("background:#1565c0;color:white;");
    default:
        return QStringLiteral("background:#e0e0e0;color:black;");
    }
}

// The file's SHA-256, read once and bounded as the firmware readers are; empty when it cannot be
// read whole.
std::string FileSha256(const std::string& path) {
    std::string why;
    std::FILE* in = base::OpenRegularForReading(path, &why);
    if (in == nullptr) {
        return {};
    }
    base::Sha256 hash;
    char block[65536];
    size_t total = 0;
    bool whole = true;
    while (const size_t got = std::fread(block, 1, sizeof block, in)) {
        total += got;
        if (total > orvel::hex::kMaxFirmwareFileBytes) {
            whole = false;
            break;
        }
        hash.Update(block, got);
    }
    whole = whole && std::ferror(in) == 0;
    std::fclose(in);
    return whole ? base::Sha256::Hex(hash.Finish()) : std::string();
}

// What each run takes for the target and the serial check where no option chose: the
// environment, then the settings file the runs read (a file they cannot read stops them anyway).
void RunDefaults(const cli::Options& options, QString* expect, bool* readSerial) {
    CAppData data;
    data.AssignVersion();
    data.AssignProgramDir();
    data.AssignDefaults();
    data.AssignSettingsFile();
    if (!options.settings.empty()) {
        data.m_SettingsFile = options.settings;
    }
    std::string why;
    if (std::FILE* in = base::OpenRegularForReading(data.m_SettingsFile, &why); in != nullptr) {
        quill::config::ReadSettings(in, data);
        std::fclose(in);
    }
    runs::RunChoices choices;
    if (!options.expectTarget.empty()) {
        choices.expectTarget = options.expectTarget;
    }
    if (options.readSerial) {
        choices.readSerial = true;
    }
    const runs::RunSetup setup = runs::MakeRunSetup(data, std::move(choices));
    *expect = FromUtf8(setup.expectTarget);
    *readSerial = setup.readSerial;
}

} // namespace

FirmwareFacts ReadFirmware(const cli::Options& options) {
    FirmwareFacts f;
    std::string path = options.hexFile;
    f.expect = FromUtf8(options.expectTarget);
    f.readSerial = options.readSerial;
    if (options.recipe.empty()) {
        RunDefaults(options, &f.expect, &f.readSerial);
    }
    std::string wanted;
    if (!options.recipe.empty()) {
        runs::Recipe recipe;
        std::string why;
        if (!runs::ReadRecipe(options.recipe, &recipe, &why)) {
            f.problem = FromUtf8(why);
            f.file = FromUtf8(options.recipe);
            return f;
        }
        path = recipe.firmware;
        f.recipe = FromUtf8(recipe.name);
        f.expect = FromUtf8(recipe.expectTarget);
        f.readSerial = recipe.readSerial;
        wanted = recipe.firmwareSha256;
    }
    if (path.empty()) {
        f.problem = QStringLiteral("no firmware chosen");
        return f;
    }
    const cli::StartFacts facts = cli::ReadStartFacts(path, path);
    f.file = QFileInfo(QFile::decodeName(path.c_str())).fileName();
    f.format = facts.format ? FromUtf8(*facts.format) : QString();
    const std::string sha = FileSha256(path);
    if (sha.empty()) {
        f.problem = QStringLiteral("the file cannot be read");
        return f;
    }
    f.sha12 = FromUtf8(sha.substr(0, 12));
    if (!wanted.empty() && wanted != sha) {
        f.problem = QStringLiteral("the file is not the recipe's (SHA-256 differs): every run will "
                                   "be refused");
    } else if (!facts.format) {
        f.problem = QStringLiteral("the file is no firmware the tool reads");
    }
    return f;
}

StationTile::StationTile(QWidget* parent) : QWidget(parent) {
    setAutoFillBackground(true);
    auto* box = new QVBoxLayout(this);
    box->setContentsMargins(8, 6, 8, 6);
    title_ = new QLabel(this);
    QFont big = title_->font();
    big.setBold(true);
    big.setPointSizeF(big.pointSizeF() * 1.3);
    title_->setFont(big);
    dongle_ = new QLabel(this);
    unit_ = new QLabel(this);
    state_ = new QLabel(this);
    state_->setObjectName(QStringLiteral("state"));
    state_->setFont(big);
    state_->setMargin(4);
    state_->setWordWrap(true);
    bar_ = new QProgressBar(this);
    bar_->setRange(0, 100);
    attempt_ = new QLabel(this);
    attempt_->setWordWrap(true);
    for (QWidget* w :
         std::initializer_list<QWidget*>{title_, dongle_, unit_, state_, bar_, attempt_}) {
        box->addWidget(w);
    }
    box->addStretch(1); // a tall tile keeps its lines together at the top
    setStyleSheet(QStringLiteral("StationTile{border:1px solid #9e9e9e;}"));
}

void StationTile::Show(const Slot& s) {
    title_->setText(QStringLiteral("Slot %1").arg(s.number));
    dongle_->setText(QStringLiteral("Dongle %1 at %2%3")
                         .arg(FromUtf8(s.dongle.serial), FromUtf8(s.dongle.port),
                              s.present ? QString() : QStringLiteral(" (unplugged)")));
    const QString unit = FromUtf8(s.UnitShown());
    unit_->setText(QStringLiteral("Unit %1").arg(unit.isEmpty() ? QStringLiteral("-") : unit));
    // Running, the bar carries the pages and the time left.
    state_->setText(s.state == SlotState::Running
                        ? (s.phase.empty() ? QStringLiteral("starting") : FromUtf8(s.phase))
                        : FromUtf8(StateLine(s)));
    state_->setStyleSheet(StyleOf(s.state));
    state_->setProperty("state", QString::fromLatin1(StateName(s.state).data()));
    bar_->setVisible(s.state == SlotState::Running);
    bar_->setValue(std::max(s.percent, 0));
    QString figures = s.pages > 0 ? QStringLiteral("page %1 of %2").arg(s.page).arg(s.pages)
                                  : QStringLiteral("%p%");
    if (s.secondsLeft >= 0) {
        figures += QStringLiteral(", %1:%2 left")
                       .arg(s.secondsLeft / 60)
                       .arg(s.secondsLeft % 60, 2, 10, QLatin1Char('0'));
    }
    bar_->setFormat(figures);
    QString line = NextStep(s, true);
    if (s.attempt > 0) {
        line = QStringLiteral("Attempt %1. %2").arg(s.attempt).arg(line);
    }
    if (!s.message.empty() && s.state != SlotState::Passed && s.state != SlotState::Running) {
        setToolTip(FromUtf8(s.message));
    } else {
        setToolTip({});
    }
    attempt_->setText(line);
}

StationWindow::StationWindow(StationSetup setup, QWidget* parent)
    : QWidget(parent), setup_(std::move(setup)) {
    setWindowTitle(QStringLiteral("Quillmark Station"));
    settings_ = std::make_unique<QSettings>(QFile::decodeName(setup_.settingsIni.c_str()),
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
    scan_->setMaxLength(static_cast<int>(kMaxScan) + 1);
    scan_->setPlaceholderText(QStringLiteral("scan a unit's barcode"));
    connect(scan_, &QLineEdit::returnPressed, this, &StationWindow::TakeScan);
    scanRow->addWidget(scan_, 1);
    scans_ = new QCheckBox(QStringLiteral("Scan each unit"), this);
    scans_->setObjectName(QStringLiteral("scans"));
    scans_->setChecked(settings_->value(QStringLiteral("scans"), true).toBool());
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
    results_->setMaximumHeight(160);
    connect(results_, &QWidget::customContextMenuRequested, this, &StationWindow::ResultsMenu);
    top->addWidget(results_);

    // The keys work wherever the focus is, as the buttons they stand for.
    auto* f7 = new QShortcut(QKeySequence(Qt::Key_F7), this);
    f7->setContext(Qt::WindowShortcut);
    connect(f7, &QShortcut::activated, this, &StationWindow::StartBatch);
    auto* esc = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    esc->setContext(Qt::WindowShortcut);
    connect(esc, &QShortcut::activated, this, &StationWindow::AbortBatch);

    // Ctrl+Q closes the window (refused while a batch runs).
    auto* quitCtrlQ = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q), this);
    connect(quitCtrlQ, &QShortcut::activated, this, &QWidget::close);

    poll_ = new QTimer(this);
    poll_->setInterval(kPollMs);
    connect(poll_, &QTimer::timeout, this, &StationWindow::Poll);
    dongles_ = new QTimer(this);
    dongles_->setInterval(kDonglesMs);
    connect(dongles_, &QTimer::timeout, this, &StationWindow::RefreshDongles);

    ShowFirmware();
    RefreshDongles();
    Redraw();
    dongles_->start();
    scan_->setFocus();
    resize(900, 640);
}

StationWindow::~StationWindow() = default;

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
    firmwareLine_->setStyleSheet(firmware_.problem.isEmpty() ? QString()
                                                             : QStringLiteral("color:#c62828;"));
}

void StationWindow::Browse() {
    res::OpenFileRequest request;
    request.title = QStringLiteral("Firmware");
    request.filter = QStringLiteral("Firmware (*.hex *.s19 *.srec *.elf);;All Files (*)");
    if (const std::optional<QString> chosen =
            res::SystemFileChooser().ChooseOpenFile(this, request)) {
        setup_.options.hexFile = QFile::encodeName(*chosen).toStdString();
        ShowFirmware();
        Redraw();
    }
}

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
    const std::vector<Slot> before = model_.Slots();
    model_.SetDongles(std::move(dongles));
    // Once a second: drawn again only when a dongle came or went.
    if (model_.Slots().size() != before.size() || tiles_.size() != before.size() ||
        !std::equal(before.begin(), before.end(), model_.Slots().begin(),
                    [](const Slot& a, const Slot& b) {
                        return a.dongle.port == b.dongle.port &&
                               a.dongle.serial == b.dongle.serial && a.present == b.present;
                    })) {
        Redraw();
    }
}

void StationWindow::TakeScan() {
    const QString text = scan_->text().trimmed();
    scan_->clear();
    std::string error;
    if (!model_.Scan(text.toStdString(), &error)) {
        Say(FromUtf8(error), true);
        QApplication::beep();
        return;
    }
    Say({}, false);
    Redraw();
}

void StationWindow::StartBatch() {
    std::string why;
    if (!firmware_.problem.isEmpty() && firmware_.file.isEmpty()) {
        Say(QStringLiteral("Cannot start: %1").arg(firmware_.problem), true);
        return;
    }
    if (!model_.CanStart(&why)) {
        Say(QStringLiteral("Cannot start: %1").arg(FromUtf8(why)), true);
        return;
    }
    settings_->setValue(QStringLiteral("operator"), operator_->text().trimmed());
    BatchSetup batch;
    batch.cli = setup_.cli;
    batch.options = setup_.options;
    batch.batch = records::NewRunId();
    batch.operatorName = operator_->text().trimmed().toStdString();
    batch_ = FromUtf8(batch.batch);
    const std::vector<Slot> current = model_.Start();
    runner_.Start(batch, current, model_, Now().toStdString());
    poll_->start();
    Say({}, false);
    Redraw();
}

void StationWindow::AbortBatch() {
    if (!model_.Running()) {
        return;
    }
    runner_.Abort();
    Say(QStringLiteral("Aborting: each run ends with its record"), false);
}

void StationWindow::Poll() {
    const uint64_t before = model_.Changes();
    const bool active = runner_.Poll(model_, 0, Now().toStdString());
    if (!active) {
        poll_->stop();
        RefreshDongles();
        SayBatchDone();
        Redraw();
    } else if (model_.Changes() != before) {
        Redraw();
    }
}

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

void StationWindow::Say(const QString& text, bool problem) {
    message_->setProperty("said", text);
    message_->setStyleSheet(problem ? QStringLiteral("color:#c62828;") : QString());
    message_->setText(text);
}

void StationWindow::Redraw() {
    const std::vector<Slot>& current = model_.Slots();
    if (tiles_.size() != current.size()) {
        for (StationTile* t : tiles_) {
            delete t;
        }
        tiles_.clear();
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
        message_->setText(next);
    }
    RedrawShift();
    WriteStates();
}

void StationWindow::RedrawShift() {
    const Shift& s = model_.ShiftCounts();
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

void StationWindow::ResultsMenu(const QPoint& at) {
    QMenu menu(this);
    QAction* copy = menu.addAction(QStringLiteral("&Copy"), this, [this] {
        QGuiApplication::clipboard()->setText(ResultsText(true, false));
    });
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
        QSaveFile file(*chosen);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Text) ||
            file.write(ResultsText(false, true).toUtf8()) < 0 || !file.commit()) {
            QMessageBox box(QMessageBox::Warning, QStringLiteral("Save log"),
                            QStringLiteral("The log could not be written to\n%1").arg(*chosen),
                            QMessageBox::Ok, this);
            box.exec();
        }
    });
    menu.exec(results_->viewport()->mapToGlobal(at));
}

void StationWindow::WriteStates() {
    if (setup_.statesFile.empty()) {
        return;
    }
    // One line per tile, rewritten whole when a state changes (progress is left out).
    QString text;
    for (const Slot& s : model_.Slots()) {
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
    QSaveFile file(QFile::decodeName(setup_.statesFile.c_str()));
    if (file.open(QIODevice::WriteOnly) && file.write(text.toUtf8()) >= 0 && file.commit()) {
        lastStates_ = text;
    }
}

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
