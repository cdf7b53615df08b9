// The main window, its status list, keys, Browse, exit codes and the about box, driven through
// their controls on the simulated bench.
#include "../sequences/HexFiles.h"

#include "Orvel_Core.h"
#include "app/AboutDlg.h"
#include "app/ColorListBox.h"
#include "app/NoticeBox.h"
#include "app/OperatorLines.h"
#include "app/VexlorApp.h"
#include "app/VexlorDlg.h"
#include "base/Files.h"
#include "base/Net.h"
#include "base/Stops.h"
#include "cli/Cli.h"
#include "cli/Interrupt.h"
#include "config/AppData.h"
#include "platform/Driver.h"
#include "platform/Gate.h"
#include "platform/Notice.h"
#include "platform/Pause.h"
#include "records/Schema.h"
#include "records/StationDb.h"
#include "records/Stores.h"
#include "records/line/LineDb.h"
#include "resources/FileChooser.h"
#include "sequences/Sequences.h"
#include "sim/SimBench.h"

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QElapsedTimer>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStatusBar>
#include <QStyleOptionGroupBox>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>

using orvel::sim::Exchange;
using orvel::sim::ExchangeKind;
using orvel::sim::Fault;
using quill::LineKind;

namespace {

// Drives the main window against a simulated dongle and target and checks what the operator gets:
// status lines, colours, buttons, focus, progress, boxes, files and run records. init makes a
// fresh bench, folder and settings object; a test sets tweakSettings or configureHook before it
// calls Open, which reads them. Library calls run inside the button clicks, so aborts, faults and
// typing during a step are brought in through the dongle's fault hook. Some tests also run the
// command-line tool in this process on the same bench and compare it with the window.
constexpr uint32_t kBlack = 0x000000;
constexpr uint32_t kGreen = 0x008000;
// Colours are written blue, green, red from the high byte down: 0x0000E4 is red 228, the
// QColor(228, 0, 0) looked for when the drawn pixels are counted.
constexpr uint32_t kRed = 0x0000E4;
// The line after every connect: the target's identity.
constexpr const char* kTargetLine = "      Target 003A:4D30:00 (supplier:function:variant)";

// An answer stays in place until it is changed, so each request gets the same one, and an unset
// answer is a cancelled dialog. Open and save have separate answers and request lists, which lets
// a test tell which of the two dialogs was asked for.
class ScriptedChooser : public quill::res::FileChooser {
  public:
    std::optional<QString> ChooseOpenFile(QWidget*, const quill::res::OpenFileRequest& r) override {
        requests.append(r);
        return answer;
    }
    std::optional<QString> ChooseSaveFile(QWidget*, const quill::res::OpenFileRequest& r) override {
        saveRequests.append(r);
        return saveAnswer;
    }
    std::optional<QString> answer;
    QList<quill::res::OpenFileRequest> requests;
    std::optional<QString> saveAnswer;
    QList<quill::res::OpenFileRequest> saveRequests;
};

// Runs `check` on the next modal window that opens (a message box or the about box).
void OnNextModal(std::function<void(QWidget*)> check) {
    // A modal window blocks the call that opens it, so it has to be caught by polling from inside
    // its event loop. The poll goes on until such a window appears; arm it just before the call
    // that opens one. What check captures by reference must still exist then.
    auto* timer = new QTimer;
    timer->setInterval(5);
    QObject::connect(timer, &QTimer::timeout, [timer, check] {
        QWidget* modal = QApplication::activeModalWidget();
        // The main window can itself be the active modal window, as it is when the application
        // runs it, and is not the one waited for.
        if (modal == nullptr || qobject_cast<CVexlorDlg*>(modal) != nullptr) {
            return;
        }
        // Stopped before check runs, because check may work the event loop and the timer would
        // fire into it again. deleteLater is needed since the timer is still in the middle of its
        // own signal.
        timer->stop();
        timer->deleteLater();
        check(modal);
    });
    timer->start();
}

// Everything written to `file` so far, as UTF-8.
QString ReadAll(std::FILE* file) {
    // A stream just written to has to be flushed and moved back before the same stream may be
    // read.
    std::fflush(file);
    std::rewind(file);
    std::string text;
    char chunk[4096];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, file)) > 0;) {
        text.append(chunk, n);
    }
    return QString::fromStdString(text);
}

// Null when the modal window is no message box or has no such button; the caller clicks the result
// unchecked and so has to make sure of the box first.
QAbstractButton* BoxButton(QWidget* modal, QMessageBox::StandardButton which) {
    auto* box = qobject_cast<QMessageBox*>(modal);
    return box != nullptr ? box->button(which) : nullptr;
}

} // namespace

class VexlorDlgTest : public QObject {
    Q_OBJECT

  private:
    // The installed driver is a pointer into this bench, so the bench has to outlive its time as
    // the driver. A test that replaces it calls Open afterwards, which installs the new dongle.
    std::unique_ptr<orvel::sim::SimBench> bench;
    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<CAppData> data;
    std::unique_ptr<CVexlorDlg> dlg;
    std::unique_ptr<CVexlorApp> app;
    ScriptedChooser chooser;
    QStringList notices;
    // Open runs this after LoadSettings, so what it sets wins over the settings file. It works on
    // the window's own data while the window starts up, hence it must be set before Open.
    std::function<void(CAppData&)> tweakSettings;
    // Open copies this into the window's seams, so a later assignment does not reach a window
    // already built. Left empty, the window opens its real configuration sheet.
    std::function<void(QWidget*)> configureHook;

    void Open(bool simulated = true) {
        if (simulated) {
            orvel::platform::InstallDriver(&bench->dongle);
        } else {
            orvel::platform::InstallDriver(nullptr);
        }
        VexlorDlgSeams seams;
        seams.fileChooser = &chooser;
        seams.startUp = [this](CAppData& d) {
            d.m_ProgramDir = QFile::encodeName(dir->path() + QLatin1Char('/')).toStdString();
            d.AssignDefaults();
            d.AssignSettingsFile();
            // Reads a settings file from the test's folder if the test has put one there
            // beforehand; a fresh folder has none and the defaults stay.
            d.LoadSettings();
            if (tweakSettings) {
                tweakSettings(d);
            }
        };
        seams.configure = configureHook;
        dlg = std::make_unique<CVexlorDlg>(*data, seams);
        // InitInstance is not called here, since it runs the window to its end, as exitCodes
        // shows. The key table and the main window are therefore set by hand, and control comes
        // back to the test with the window open.
        app = std::make_unique<CVexlorApp>();
        app->LoadKeyTable();
        app->SetMainWindow(dlg.get());
        dlg->show();
        QVERIFY(QTest::qWaitForWindowExposed(dlg.get()));
    }

    // Looks the control up anew on each call. A pointer kept across a second Open would belong to
    // the window that was destroyed.
    template <class T> T* Ctl(int id) { return quill::res::FindControl<T>(dlg.get(), id); }
    QPushButton* Button(int id) { return Ctl<QPushButton>(id); }
    CColorListBox* List() { return Ctl<CColorListBox>(quill::kIdStatusList); }
    QString LineText(int row) { return List()->item(row)->text(); }
    // Needs at least one row: on an empty list the row would be -1 and item() gives null.
    QString LastLine() { return LineText(List()->count() - 1); }
    uint32_t LineColour(int row) { return List()->ItemColour(row); }

    // Presses Start and checks that the connect line is followed by the target's. A failing check
    // returns from this helper alone, and the calling test goes on after it with the failure
    // already recorded.
    void Connect() {
        QTest::mouseClick(Button(quill::kIdStart), Qt::LeftButton);
        // The target's identity follows the connect line.
        const QStringList lines = Lines();
        // The last match is wanted, as a list that was connected before may hold an older one.
        // value() below gives an empty text past the end of the list, so a missing target line
        // fails the comparison and does not go out of bounds.
        const qsizetype connected =
            lines.lastIndexOf(QStringLiteral("     Connected to Zorva K30"));
        QVERIFY2(connected >= 0, qPrintable(lines.join('\n')));
        QCOMPARE(lines.value(connected + 1), QLatin1String(kTargetLine));
    }

    QStringList Lines() {
        QStringList out;
        for (int i = 0; i < List()->count(); ++i) {
            out << LineText(i);
        }
        return out;
    }

    // quillmark-cli in this process, on the same bench, with its Ctrl-C handlers: the exit code
    // and what it wrote to standard error.
    static int RunCli(const quill::cli::Options& options, QString* err) {
        // The tool gets settings of its own, so nothing the window has loaded or changed can make
        // the two runs agree.
        CAppData cliData;
        std::FILE* out = std::tmpfile();
        std::FILE* errFile = std::tmpfile();
        quill::cli::Io io;
        io.out = out;
        io.err = errFile;
        // The handlers are in place for this one run. Clearing the interrupt afterwards matters
        // because a Ctrl-C struck in this run would otherwise carry over to whatever runs next in
        // the same process.
        quill::cli::InstallInterruptHandlers();
        const int code = quill::cli::Run(options, cliData, io);
        quill::cli::RemoveInterruptHandlers();
        quill::cli::ClearInterrupted();
        *err = ReadAll(errFile);
        std::fclose(out);
        std::fclose(errFile);
        return code;
    }

    // The state in which the next thing to do is Start: its label is back from Abort to Start, and
    // Flash and Reset are off. It holds after start-up and after a failed or aborted step alike.
    void CheckStartState() {
        QVERIFY(Button(quill::kIdConfigure)->isEnabled());
        QVERIFY(Button(quill::kIdStart)->isEnabled());
        QCOMPARE(Button(quill::kIdStart)->text(), QStringLiteral("&Start"));
        QVERIFY(!Button(quill::kIdFlash)->isEnabled());
        QVERIFY(!Button(quill::kIdReset)->isEnabled());
    }

  private slots:
    void init() {
        bench = std::make_unique<orvel::sim::SimBench>();
        dir = std::make_unique<QTemporaryDir>();
        data = std::make_unique<CAppData>();
        // One test object serves all the tests, so whatever a test left in these members would be
        // found by the next.
        notices.clear();
        tweakSettings = {};
        configureHook = {};
        chooser.answer.reset();
        chooser.requests.clear();
        chooser.saveAnswer.reset();
        chooser.saveRequests.clear();
        orvel::platform::InstallDriver(&bench->dongle);
        // The empty hook takes the place of the platform's pauses, so a download does not spend
        // real time in them.
        orvel::platform::SetPauseHook([](uint32_t) {});
        // Each notice is kept as title, a bar, then text, which lets a test compare both in one
        // string. The library's texts are Latin-1: byte 0xB4 becomes the accent in Can´t.
        orvel::platform::SetNoticePresenter([this](std::string_view title, std::string_view text) {
            notices << QString::fromLatin1(title.data(), qsizetype(title.size())) +
                           QLatin1Char('|') +
                           QString::fromLatin1(text.data(), qsizetype(text.size()));
        });
        // The library keeps the variant found last; start each test from the state after loading.
        char text[256];
        uint8_t length = 0;
        char variant = 0;
        // With no callbacks set, the two calls below report to no window; the one of the test
        // before is gone by now.
        SetCallbacks(nullptr, nullptr, nullptr);
        QCOMPARE(OpenDongle(text, &length), uint8_t{0});
        QCOMPARE(InitLinKernel(text, &length, &variant), uint8_t{0});
    }

    void cleanup() {
        // A count other than zero means that a step did not give back its hold on the window,
        // which would leave the window busy for good.
        QCOMPARE(quill::g_Busy, 0);
        // The application object was given a pointer to the window, so it goes first. The driver
        // is taken out next, before init replaces the bench it points into.
        app.reset();
        dlg.reset();
        orvel::platform::InstallDriver(nullptr);
        orvel::platform::SetPauseHook(nullptr);
        orvel::platform::SetNoticePresenter(nullptr);
    }

    void startUpWithoutSettingsFile() {
        Open();
        QCOMPARE(dlg->windowTitle(), QStringLiteral("OrvelQuill"));
        QCOMPARE(Lines(), QStringList({"  Please connect board to USB-Dongle", "  For download",
                                       "  Press Reset on Hardware before click >Start<"}));
        for (int row = 0; row < 3; ++row) {
            QCOMPARE(LineColour(row), kBlack);
        }
        CheckStartState();
        QVERIFY(!Button(quill::kIdReadIdentifier)->isEnabled());
        QVERIFY(Button(quill::kIdReadIdentifier)->isVisible());
        QVERIFY(Button(quill::kIdBrowse)->isEnabled());
        QVERIFY(Button(quill::kIdExit)->isEnabled());
        QCOMPARE(Button(quill::kIdReset)->text(), QStringLiteral("ECU Reset"));
        // The window's push buttons are the button table's, in its order and start state.
        std::vector<int> tableOrder;
        // One pass over the table checks label and start state and gathers the ids in order, so a
        // button added to the window without a table entry, or in another place, fails the order
        // check below.
        for (const quill::ButtonFace& face : quill::kButtons) {
            tableOrder.push_back(face.id);
            QCOMPARE(Button(face.id)->text(), QString::fromLatin1(face.startLabel));
            QCOMPARE(Button(face.id)->isEnabled(), face.startEnabled);
        }
        QVERIFY(dlg->ButtonIds() == tableOrder);
        QCOMPARE(Ctl<QLineEdit>(quill::kIdHexFile)->text(), dir->filePath("sample.hex"));
        QCOMPARE(Ctl<QLineEdit>(quill::kIdChecksumText)->text(),
                 QStringLiteral("Checksum from imported HEX File"));
        const QStringList panes{" Orvel 1.05",          " Program ",      " Verify ",
                                " Communication: none", " Mode: offline", " 19200 Baud",
                                " Zorva K3x  V:00"};
        // The panes' ids run on from 101, so the third pane, " Verify ", must carry 103.
        for (int i = 0; i < 7; ++i) {
            QCOMPARE(dlg->Pane(i)->text(), panes[i]);
            QCOMPARE(dlg->Pane(i)->property("paneId").toInt(), 101 + i);
        }
        // The first six panes have a set width, at least that of the table, and may be wider where
        // the font needs it. The size hint check below keeps a text from being cut off. The
        // seventh pane takes what is left and is checked for its least width alone.
        for (int i = 0; i < 6; ++i) {
            QCOMPARE(dlg->Pane(i)->width(), dlg->PaneWidth(i));
            QVERIFY(dlg->PaneWidth(i) >= CVexlorDlg::kPaneWidths[size_t(i)]);
            // Every text fits its pane.
            QVERIFY2(dlg->Pane(i)->sizeHint().width() <= dlg->Pane(i)->width(),
                     qPrintable(dlg->Pane(i)->text()));
        }
        QVERIFY(dlg->Pane(6)->width() >= dlg->PaneWidth(6));
        // QRect::bottom() is top + height - 1, so a bar that ends flush with the window has its
        // bottom at height - 1.
        QCOMPARE(dlg->StatusBar()->geometry().bottom(), dlg->height() - 1);
        // A plain start writes the listing but no settings file; that one appears once the
        // operator changes something.
        QVERIFY(QFile::exists(dir->filePath("QuillIni.txt")));
        QVERIFY(!QFile::exists(dir->filePath("Quillmark.ini")));
        QVERIFY(notices.isEmpty());
    }

    void controlsStandWhereTheTemplateSays() {
        Open();
        // The template's numbers are in dialog units, which depend on the font, so the expected
        // pixels are worked out from the window's own font. The places hold for the size the
        // window opens with, before any resize.
        const quill::res::DialogUnits units(dlg->font());
        const struct {
            int id, x, y, w, h;
        } places[] = {{1006, 5, 20, 335, 15},   {1007, 345, 20, 55, 15}, {1008, 10, 55, 385, 95},
                      {1009, 10, 153, 385, 8},  {1000, 5, 170, 55, 20},  {1001, 72, 170, 55, 20},
                      {1004, 273, 170, 60, 20}, {1010, 5, 195, 185, 12}};
        for (const auto& p : places) {
            QWidget* w = dlg->Control(p.id);
            QVERIFY2(w != nullptr, qPrintable(QString::number(p.id)));
            QCOMPARE(w->geometry(), units.ToPixels(p.x, p.y, p.w, p.h));
            QCOMPARE(w->property("controlId").toInt(), p.id);
        }
    }

    void startWithoutDongle() {
        qputenv("ORVEL_DONGLE", "usb");
        Open(/*simulated=*/false);
        QTest::mouseClick(Button(quill::kIdStart), Qt::LeftButton);
        // The count is 3 because Start cleared the three start lines first; without that there
        // would be six.
        QCOMPARE(List()->count(), 3); // auto clear, then the three lines
        QCOMPARE(LineText(0), QStringLiteral("  Building up connection..."));
        QCOMPARE(LineText(1), QStringLiteral("      Can\u00B4t find USB-Dongle, please check"));
        QCOMPARE(LineColour(1), kRed);
        QCOMPARE(LineText(2), QStringLiteral("      No USB-Dongle attached: plug it in"));
        QCOMPARE(LineColour(2), kBlack);
        QCOMPARE(dlg->Pane(4)->text(), QStringLiteral(" Mode: offline"));
        QVERIFY(!Button(quill::kIdFlash)->isEnabled());
        CheckStartState();
    }

    void startOnTheBench() {
        Open();
        QTest::mouseClick(Button(quill::kIdStart), Qt::LeftButton);
        QCOMPARE(Lines(), QStringList({"  Building up connection...", "     Connected to Zorva K30",
                                       kTargetLine}));
        QCOMPARE(LineColour(0), kBlack);
        QCOMPARE(LineColour(1), kGreen);
        QCOMPARE(LineColour(2), kGreen);
        // After a connect each button of the window is on, the two that were off at the start
        // included.
        for (int id : {1000, 1001, 1002, 1003, 1004, 1005, 1007}) {
            QVERIFY2(Button(id)->isEnabled(), qPrintable(QString::number(id)));
        }
        QCOMPARE(dlg->Pane(3)->text(), QStringLiteral(" Communication: USB"));
        QCOMPARE(dlg->Pane(4)->text(), QStringLiteral(" Mode: online"));
        QCOMPARE(dlg->Pane(6)->text(), QStringLiteral(" Zorva K30  V:23"));

        // Asked for, the target's serial number follows; a kernel that does not answer it ends
        // nothing.
        qputenv("QUILL_READ_SERIAL", "1");
        // The window was opened before the variable was set, so the choice to read the serial
        // number is made at each Start and not once at start-up. 0001E240 is 123456 in hex.
        QTest::mouseClick(Button(quill::kIdStart), Qt::LeftButton);
        QCOMPARE(LastLine(), QStringLiteral("      Target serial number 0001E240"));
        // Takes the number away from the simulated kernel. The connect must still succeed, with a
        // line in place of the number and Flash left on, because the serial number is an extra and
        // no condition.
        bench->kernel.serial.reset();
        QTest::mouseClick(Button(quill::kIdStart), Qt::LeftButton);
        qunsetenv("QUILL_READ_SERIAL");
        QCOMPARE(LastLine(), QStringLiteral("      Target serial number not read: the kernel "
                                            "does not answer identifier 1"));
        QVERIFY(notices.isEmpty()); // no "Download aborted." box for it
        QVERIFY(Button(quill::kIdFlash)->isEnabled());
    }

    void wholeDownloadFromTheKeyboard() {
        tweakSettings = [](CAppData& d) { d.m_HexFile = QUILL_SAMPLE_HEX; };
        Open();
        QTest::keyClick(dlg.get(), Qt::Key_F7); // Flash is disabled before a connection
        // Still the three start lines: a key must do nothing while the button it stands for is
        // disabled.
        QCOMPARE(List()->count(), 3);
        QTest::keyClick(dlg.get(), Qt::Key_F6);
        QCOMPARE(LastLine(), QLatin1String(kTargetLine));

        auto* bar = Ctl<QProgressBar>(quill::kIdProgress);
        QList<int> values;
        QList<int> maxima;
        // Value and maximum are kept in pairs, since the bar is used twice with different ranges
        // and a value alone would not say which phase it belongs to.
        connect(bar, &QProgressBar::valueChanged, this, [&](int v) {
            values << v;
            maxima << bar->maximum();
        });
        // A picture of the window half way, taken inside the next library call.
        const QByteArray shots = qgetenv("QUILL_SCREENSHOT_DIR");
        bool shot = false;
        QString startDuringShot;
        bench->dongle.SetFaultHook([&](const Exchange&) -> Fault {
            if (!shots.isEmpty() && !shot && bar->maximum() == 4 && bar->value() == 2 &&
                List()->count() == 5) {
                shot = true;
                startDuringShot = Button(quill::kIdStart)->text();
                dlg->grab().save(QString::fromLocal8Bit(shots) + "/download-halfway.png");
            }
            return Fault::None;
        });
        // The whole download runs inside this key press, and the call comes back once the window
        // is done, so the lines and the bar can be checked straight away.
        QTest::keyClick(dlg.get(), Qt::Key_F7);

        const QStringList expected{"  Import HEX Data...",
                                   "      4612 bytes imported from file, 4 pages to erase",
                                   "     Erasing 4 pages of 2k bytes each...",
                                   "      Erasing complete",
                                   "      Programming 4612 bytes...",
                                   "     Page Programm and Verify complete",
                                   "      Writing Checksum",
                                   "      Writing Checksum ok",
                                   "  Click >Reset< to reset kernel"};
        QCOMPARE(Lines(), expected);
        if (shot) {
            QCOMPARE(startDuringShot, QStringLiteral("&Abort"));
        }
        const uint32_t colours[] = {kBlack, kGreen, kBlack, kGreen, kBlack,
                                    kGreen, kBlack, kGreen, kBlack};
        for (int row = 0; row < 9; ++row) {
            QCOMPARE(LineColour(row), colours[row]);
        }
        // Erase 1..4 of 4, then programming a page at a time and the checksum word as the last
        // step: the bar is full when the download is done, where it stays.
        QCOMPARE(values, QList<int>({1, 2, 3, 4, 0, 1, 2, 3, 4, 5}));
        // The 0 between the phases already comes with maximum 5: the range has to change before
        // the value goes back, or the bar would show the start of programming on the scale of the
        // erase.
        QCOMPARE(maxima, QList<int>({4, 4, 4, 4, 5, 5, 5, 5, 5, 5}));
        QCOMPARE(bar->value(), 5);
        QVERIFY(bar->isTextVisible());
        // The text counts pages while the bar counts steps. The fifth step is the checksum word,
        // so at 5 of 5 it still reads page 4 of 4.
        QCOMPARE(bar->text(), QStringLiteral("100%  page 4 of 4"));
        // The target's memory is compared as a whole with what the file should leave in it, which
        // also catches bytes written where the file has none.
        QVERIFY(bench->kernel.Flash() == quill::test::ExpectedFlash(QUILL_SAMPLE_HEX));
        QVERIFY(!Button(quill::kIdFlash)->isEnabled());
        QVERIFY(Button(quill::kIdStart)->isEnabled());
        QVERIFY(Button(quill::kIdConfigure)->isEnabled());
        QVERIFY(Button(quill::kIdReset)->isEnabled());
        QVERIFY(Button(quill::kIdReadIdentifier)->isEnabled());

        QTest::keyClick(dlg.get(), Qt::Key_F8);
        QCOMPARE(LastLine(), QStringLiteral("  Press Reset on Hardware before click >Start<"));
        QCOMPARE(bench->kernel.resets, 1u);
        QVERIFY(!Button(quill::kIdReadIdentifier)->isEnabled());
    }

    // occurrence counts the matching requests from 0, so 1 strikes at the second erase request and
    // 2 at the third page write: the target has then been changed in part, which is what the
    // window's line has to say.
    void abortDuringACall_data() {
        QTest::addColumn<int>("sid");
        QTest::addColumn<int>("occurrence");
        QTest::addColumn<bool>("byKey"); // F6, or a click on the button
        QTest::newRow("erase, Abort button") << 0x31 << 1 << false;
        QTest::newRow("programming, Abort button") << 0x34 << 2 << false;
        QTest::newRow("erase, F6") << 0x31 << 1 << true;
        QTest::newRow("programming, F6") << 0x34 << 2 << true;
    }

    // The abort ends the call with the library's own lines, which read like a wiring fault; the
    // window's line under them says what the target holds now.
    void abortDuringACall() {
        QFETCH(int, sid);
        QFETCH(int, occurrence);
        QFETCH(bool, byKey);
        tweakSettings = [](CAppData& d) { d.m_HexFile = QUILL_SAMPLE_HEX; };
        Open();
        Connect();
        int seen = 0;
        bool checkedInside = false;
        bench->dongle.SetFaultHook([&](const Exchange& e) {
            // The order of the conditions matters: seen is raised in the last one, so that
            // requests of another kind are not counted. For occurrence 2 the first two matches
            // give 0 and 1 and pass on, and the third is slowed down.
            if (e.kind != ExchangeKind::MasterRequest || e.sid != sid || e.frames != 1 ||
                (sid == 0x31 && e.bytes[6] != 0x00) || seen++ != occurrence) {
                return Fault::None;
            }
            // Runs inside the wait, from the poll callback's event pump.
            QTimer::singleShot(0, this, [&] {
                // The number of lines is taken first, because a command started by one of the keys
                // below would add to the list or clear it.
                const int lines = List()->count();
                QCOMPARE(Button(quill::kIdStart)->text(), QStringLiteral("&Abort"));
                QVERIFY(!Button(quill::kIdExit)->isEnabled());
                QVERIFY(!Button(quill::kIdBrowse)->isEnabled());
                QTest::keyClick(dlg.get(), Qt::Key_F5);
                QTest::keyClick(dlg.get(), Qt::Key_F7);
                QTest::keyClick(dlg.get(), Qt::Key_F8);
                QCOMPARE(List()->count(), lines);
                // The refused keys must not count as a wish to abort either; just F6 and the Abort
                // button may raise the request.
                QVERIFY(!orvel::platform::AbortRequested());
                QTest::keyClick(dlg.get(), Qt::Key_Escape); // nor does the window close
                QVERIFY(dlg->isVisible());
                // Enter in the HEX field would confirm the dialog: not while a call runs.
                auto* edit = Ctl<QLineEdit>(quill::kIdHexFile);
                edit->setFocus();
                QTest::keyClick(edit, Qt::Key_Return);
                QVERIFY(dlg->isVisible());
                // result() is 0 until a dialog is accepted, when it becomes 1, so this catches an
                // accept that has been noted but has not yet hidden the window.
                QCOMPARE(dlg->result(), 0);
                // Enter anywhere else is the dialog's own accept, which must hold off as well.
                List()->setFocus();
                QTest::keyClick(List(), Qt::Key_Return);
                QVERIFY(dlg->isVisible());
                QCOMPARE(dlg->result(), 0);
                // The key goes to the list because the list has the focus at this point, as it
                // would on a real keyboard.
                if (byKey) {
                    QTest::keyClick(List(), Qt::Key_F6); // what the button it stands for does
                } else {
                    QTest::mouseClick(Button(quill::kIdStart), Qt::LeftButton);
                }
                // Pressing Abort raises a request and no more. The library call that is waiting
                // sees it later and ends by itself, which is why the result is checked after the
                // click on Flash has returned.
                QVERIFY(orvel::platform::AbortRequested());
                checkedInside = true;
            });
            // The slow answer keeps the library waiting long enough for the queued checks to run
            // inside that wait; with a prompt answer the step could be over before them.
            return Fault::Slow;
        });
        QTest::mouseClick(Button(quill::kIdFlash), Qt::LeftButton);

        // Set as the last thing in the queued checks, so it shows that they ran and also that none
        // of them returned early.
        QVERIFY(checkedInside);
        QCOMPARE(LastLine(), QStringLiteral("  Press Reset on Hardware before click >Start<"));
        // The last three lines belong together: the library's error, the window's note on what the
        // target holds, and the request to press Reset. Counting from the end keeps this apart
        // from how many lines came before the abort.
        const int failure = List()->count() - 3;
        QVERIFY(LineText(failure).startsWith(QStringLiteral("      ")));
        QCOMPARE(LineColour(failure), kRed);
        QCOMPARE(LineText(failure + 1), QLatin1String(quill::kPartlyProgrammedLine));
        QCOMPARE(LineColour(failure + 1), kBlack);
        QCOMPARE(Ctl<QProgressBar>(quill::kIdProgress)->value(), 0);
        CheckStartState();
        QVERIFY(!notices.isEmpty()); // the library's own box for the failed call

        // An empty hook ends the disturbance. The same window and target must then manage a full
        // download, so an abort may leave nothing behind that stands in the way of a new start.
        bench->dongle.SetFaultHook({});
        Connect();
        QTest::mouseClick(Button(quill::kIdFlash), Qt::LeftButton);
        QCOMPARE(LastLine(), QStringLiteral("  Click >Reset< to reset kernel"));
        QVERIFY(bench->kernel.Flash() == quill::test::ExpectedFlash(QUILL_SAMPLE_HEX));
    }

    // The window's Abort button and quillmark-cli's Ctrl-C are one abort: struck at the same
    // exchange of a download, both end the same wait with the same line and leave the device
    // closed. The device answers at once here, so only the platform's gate ends the wait.
    void abortEndsAsCtrlCEnds_data() {
        QTest::addColumn<int>("sid");
        QTest::addColumn<QString>("line");
        QTest::newRow("page write") << 0x34 << QStringLiteral("Error in Page Write Sequence");
        QTest::newRow("page data") << 0x36 << QStringLiteral("Error in Page Data Sequence");
    }

    void abortEndsAsCtrlCEnds() {
        QFETCH(int, sid);
        QFETCH(QString, line);
        bool struck = false;
        std::function<void()> strike;
        // The hook holds strike by reference, so one hook serves both halves of the test with a
        // different action each. strike must be set before the first exchange, and struck limits
        // it to one blow per half.
        bench->dongle.SetFaultHook([&](const Exchange& e) {
            if (!struck && e.kind == ExchangeKind::MasterRequest && e.sid == sid) {
                struck = true;
                strike();
            }
            return Fault::None;
        });

        // quillmark-cli, in this process: Ctrl-C arrives while the request is on the bus.
        strike = [] { quill::base::StopNow(); };
        quill::cli::Options options;
        options.command = "flash";
        options.hexFile = QUILL_SAMPLE_HEX;
        options.yes = true;
        QString cliErr;
        const int code = RunCli(options, &cliErr);
        QVERIFY(struck);
        // The tool has an exit code of its own for an abort, so a script can tell it from a failed
        // download.
        QCOMPARE(code, int{quill::cli::kExitAborted});
        // The line ends on both sides and the six blanks make this a match of the whole line, not
        // of a part of a longer message.
        QVERIFY2(cliErr.contains(QStringLiteral("\n      ") + line + QLatin1Char('\n')),
                 qPrintable(cliErr));
        QVERIFY2(cliErr.endsWith(QStringLiteral(
                     "quillmark-cli: aborted during program; the device is closed\n")),
                 qPrintable(cliErr));
        QVERIFY(!bench->dongle.IsOpen());
        // A closed dongle alone would not prove much in the window's half, since it is closed here
        // already. The higher count at the end shows that the window did open it again and then
        // closed it.
        const uint32_t cliOpens = bench->dongle.OpenCount();

        // The window: the operator presses Abort at the same exchange.
        struck = false;
        // This runs inside the fault hook, in the middle of the library's exchange, so the click
        // reaches the window at the same point at which Ctrl-C struck the tool.
        strike = [this] {
            QCOMPARE(Button(quill::kIdStart)->text(), QStringLiteral("&Abort"));
            QTest::mouseClick(Button(quill::kIdStart), Qt::LeftButton);
        };
        tweakSettings = [](CAppData& d) { d.m_HexFile = QUILL_SAMPLE_HEX; };
        Open();
        Connect();
        QTest::mouseClick(Button(quill::kIdFlash), Qt::LeftButton);
        QVERIFY(struck);
        // The window adds its own two lines below the library's error, so the line shared with the
        // tool is the third from the end.
        QCOMPARE(LineText(List()->count() - 3), QStringLiteral("      ") + line);
        QCOMPARE(LineColour(List()->count() - 3), kRed);
        QCOMPARE(LineText(List()->count() - 2), QLatin1String(quill::kPartlyProgrammedLine));
        QCOMPARE(LastLine(), QStringLiteral("  Press Reset on Hardware before click >Start<"));
        QVERIFY(!bench->dongle.IsOpen());
        QVERIFY(bench->dongle.OpenCount() > cliOpens);
        CheckStartState();
    }

    // With No the target keeps 0x7F, which is the 127 that the run records show, and the connect
    // goes on all the same.
    void userNadQuestion_data() {
        QTest::addColumn<bool>("yes");
        QTest::addColumn<int>("kernelNad");
        QTest::newRow("yes") << true << 5;
        QTest::newRow("no") << false << 0x7F;
    }

    void userNadQuestion() {
        QFETCH(bool, yes);
        QFETCH(int, kernelNad);
        tweakSettings = [](CAppData& d) { d.m_UserNad = 5; };
        Open();
        bool asked = false;
        // Armed before the click, because Start blocks in the question and the test gets control
        // back after it has been answered.
        OnNextModal([&](QWidget* modal) {
            auto* box = qobject_cast<QMessageBox*>(modal);
            QVERIFY(box != nullptr);
            QCOMPARE(box->windowTitle(), QStringLiteral("No default NAD"));
            QCOMPARE(box->text(), QStringLiteral("Should User NAD 5 assigned ?"));
            QCOMPARE(box->icon(), QMessageBox::Warning);
            QCOMPARE(box->standardButtons(), QMessageBox::Yes | QMessageBox::No);
            asked = true;
            BoxButton(box, yes ? QMessageBox::Yes : QMessageBox::No)->click();
        });
        QTest::mouseClick(Button(quill::kIdStart), Qt::LeftButton);
        QVERIFY(asked);
        QCOMPARE(int{bench->kernel.nad}, kernelNad);
        QStringList expected{"  Building up connection..."};
        // The extra line stands before the connect line, as the address is assigned before the
        // kernel is reached under it.
        if (yes) {
            expected << "      Assigning User NAD 5";
        }
        expected << "     Connected to Zorva K30" << kTargetLine;
        QCOMPARE(Lines(), expected);
    }

    void colouringFollowsTheSetting() {
        Open();
        // The setting is changed in the live data while the window is open, so it has to be looked
        // at for new lines and not once at start-up. With 0 all kinds come out black.
        for (int on : {1, 0}) {
            data->m_ColorList = on;
            dlg->ClearStatusList();
            dlg->AddStatusLine("plain", LineKind::Plain);
            dlg->AddStatusLine("good", LineKind::Success);
            dlg->AddStatusLine("bad", LineKind::Error);
            QCOMPARE(LineColour(0), kBlack);
            QCOMPARE(LineColour(1), on ? kGreen : kBlack);
            QCOMPARE(LineColour(2), on ? kRed : kBlack);
        }
    }

    void linesAreDrawnInTheirColour() {
        Open();
        dlg->ClearStatusList();
        // Wide letters give many pixels of the pure colour. Those that font smoothing blends with
        // the background do not match and are not counted, hence the checks ask for more than 0
        // and not for a number.
        dlg->AddStatusLine("WWWWWWWWWWWWWWWW", LineKind::Error);
        dlg->AddStatusLine("WWWWWWWWWWWWWWWW", LineKind::Success);
        CColorListBox* list = List();
        // Selected lines are drawn in other colours, so neither a selection nor a current row may
        // be left from adding the lines.
        list->clearSelection();
        list->setCurrentRow(-1);
        // Counts the pixels of exactly one colour inside one row. The picture is taken of the
        // viewport because visualItemRect gives its place in the viewport's coordinates.
        auto count = [&](int row, const QColor& colour) {
            const QImage image = list->viewport()->grab().toImage();
            const QRect rect = list->visualItemRect(list->item(row));
            int n = 0;
            for (int y = rect.top(); y <= rect.bottom(); ++y) {
                for (int x = rect.left(); x <= rect.right(); ++x) {
                    n += QColor(image.pixel(x, y)) == colour ? 1 : 0;
                }
            }
            return n;
        };
        const QColor red(228, 0, 0);
        const QColor green(0, 128, 0);
        QVERIFY(count(0, red) > 0);
        QCOMPARE(count(0, green), 0);
        QVERIFY(count(1, green) > 0);
        // A selected line is drawn in the highlight colours whatever its kind.
        list->setCurrentRow(0);
        // More highlight pixels than the row is wide means that more than one line of pixels is
        // filled, so a thin frame around the row would not pass.
        const QColor highlight = list->palette().color(QPalette::Highlight);
        QCOMPARE(count(0, red), 0);
        QVERIFY(count(0, highlight) > list->visualItemRect(list->item(0)).width());
        // MeasureItem: character height + 4.
        QCOMPARE(list->visualItemRect(list->item(0)).height(),
                 QFontMetrics(list->font()).height() + 4);
    }

    void newestLineEndsAtTheBottom() {
        Open();
        CColorListBox* list = List();
        // Forty lines are more than the list can show at once, so the newest is in sight only if
        // the list has scrolled to it.
        for (int i = 0; i < 40; ++i) {
            dlg->AddStatusLine(QByteArray::number(i).toStdString(), LineKind::Plain);
        }
        // Both edges are checked, so a last line that is half cut off does not count as visible.
        auto lastVisible = [&] {
            const QRect last = list->visualItemRect(list->item(list->count() - 1));
            return last.top() >= 0 && last.bottom() <= list->viewport()->height();
        };
        QVERIFY(lastVisible());
        QCOMPARE(list->verticalScrollBar()->value(), list->verticalScrollBar()->maximum());
        // Scrolling up does not hold the list there: the next line brings it down again, so a new
        // result is not missed during a download.
        list->verticalScrollBar()->setValue(0); // the operator scrolls up
        dlg->AddStatusLine("newest", LineKind::Plain);
        QVERIFY(lastVisible());
        QCOMPARE(list->verticalScrollBar()->value(), list->verticalScrollBar()->maximum());
        // While the list is short the first line stays on top.
        dlg->ClearStatusList();
        dlg->AddStatusLine("one", LineKind::Plain);
        dlg->AddStatusLine("two", LineKind::Plain);
        QCOMPARE(list->verticalScrollBar()->value(), 0);
    }

    void browseCancelledChangesNothing() {
        Open();
        // A fourth line makes a cleared list visible: after a cancelled dialog the count must
        // still be 4, while a chosen file brings it back to the three start lines.
        dlg->AddStatusLine("extra", LineKind::Plain);
        const std::string before = data->m_HexFile;
        QTest::mouseClick(Button(quill::kIdBrowse), Qt::LeftButton);
        QCOMPARE(chooser.requests.size(), 1);
        QCOMPARE(chooser.requests[0].title, QStringLiteral("Select HEX File"));
        QCOMPARE(chooser.requests[0].filter,
                 QStringLiteral("Firmware files (*.hex *.ihex *.s19 *.s28 *.s37 *.srec *.mot *.elf "
                                "*.axf *.out);;Recipes (*.toml);;*.hex  (*.hex);;All Files (*)"));
        QCOMPARE(data->m_HexFile, before);
        QCOMPARE(List()->count(), 4);
        QVERIFY(!QFile::exists(dir->filePath("Quillmark.ini")));
    }

    void browseTakesTheFileAndSavesIt() {
        Open();
        dlg->AddStatusLine("extra", LineKind::Plain);
        // The name holds a letter outside ASCII, so a path that went through the wrong encoding on
        // its way into the setting or the file would not compare equal.
        const QString chosen = dir->filePath(QStringLiteral("pr\u00FCfung.hex"));
        chooser.answer = chosen;
        QTest::mouseClick(Button(quill::kIdBrowse), Qt::LeftButton);
        QCOMPARE(Ctl<QLineEdit>(quill::kIdHexFile)->text(), chosen);
        QCOMPARE(data->m_HexFile, chosen.toUtf8().toStdString()); // UTF-8 on every system
        // The extra line is gone: a new file clears the list and writes the start lines again,
        // because the old lines speak of another file.
        QCOMPARE(List()->count(), 3);
        QCOMPARE(LastLine(), QStringLiteral("  Press Reset on Hardware before click >Start<"));
        // A second settings object reads the file from disk, which shows that the path was saved
        // and does not just sit in memory.
        CAppData reloaded;
        reloaded.m_SettingsFile = data->m_SettingsFile;
        reloaded.m_ProgramDir = data->m_ProgramDir;
        reloaded.LoadSettings();
        QCOMPARE(reloaded.m_HexFile, data->m_HexFile);
    }

    void typedFileIsWhatFlashDownloads() {
        Open();
        auto* edit = Ctl<QLineEdit>(quill::kIdHexFile);
        const QString typed = QStringLiteral(QUILL_SAMPLE_HEX);
        edit->setFocus();
        // Typing goes in at the cursor, so without the selection the new path would be mixed into
        // the one already shown.
        edit->selectAll();
        QTest::keyClicks(edit, typed);
        Button(quill::kIdStart)->setFocus(); // leaving the field finishes the edit
        QCOMPARE(data->m_HexFile, std::string(QUILL_SAMPLE_HEX));
        // and it is kept for the next start
        CAppData reloaded;
        reloaded.m_SettingsFile = data->m_SettingsFile;
        reloaded.m_ProgramDir = data->m_ProgramDir;
        reloaded.LoadSettings();
        QCOMPARE(reloaded.m_HexFile, std::string(QUILL_SAMPLE_HEX));
    }

    // The field shows sample.hex, the operator types another path and presses F6 and F7
    // without leaving the field: the typed file is the one flashed.
    void typedPathIsFlashedWithoutLeavingTheField() {
        // One record of five bytes at 0x0100 and the end record: enough to tell this file's flash
        // contents from those of sample.hex, which the settings name.
        const std::string other = dir->filePath(QStringLiteral("other.hex")).toStdString();
        quill::test::WriteText(other, quill::test::HexRecord(0, 0x0100, {1, 2, 3, 4, 5}) +
                                          "\n:00000001FF\n");
        tweakSettings = [](CAppData& d) { d.m_HexFile = QUILL_SAMPLE_HEX; };
        Open();
        auto* edit = Ctl<QLineEdit>(quill::kIdHexFile);
        edit->setFocus();
        edit->selectAll();
        QTest::keyClicks(edit, QString::fromStdString(other));
        // The function key leaves the focus in the field, so no editing-finished signal has come
        // yet and the window has to read the field itself.
        QTest::keyClick(edit, Qt::Key_F6);
        QCOMPARE(LastLine(), QLatin1String(kTargetLine));
        // Start has moved the focus in the meantime, so the key is sent to whatever holds it now,
        // as the keyboard would do.
        QTest::keyClick(dlg->focusWidget(), Qt::Key_F7);
        QCOMPARE(LastLine(), QStringLiteral("  Click >Reset< to reset kernel"));
        QCOMPARE(data->m_HexFile, other);
        QVERIFY(bench->kernel.Flash() == quill::test::ExpectedFlash(other));
        QCOMPARE(edit->text(), QString::fromStdString(other));
    }

    // A path typed while a step runs is taken over when the step ends.
    void pathTypedDuringAStepIsTakenOverAfterIt() {
        Open();
        auto* edit = Ctl<QLineEdit>(quill::kIdHexFile);
        const QString typed = dir->filePath(QStringLiteral("typed.hex"));
        bool typedInside = false;
        // The typing is done at the first exchange, inside the running step. Moving the focus away
        // there makes the field report a finished edit while the window is busy, which is the
        // moment at which the new path could get lost.
        bench->dongle.SetFaultHook([&](const Exchange&) {
            if (!typedInside) {
                typedInside = true;
                edit->setFocus();
                edit->selectAll();
                QTest::keyClicks(edit, typed);
                Button(quill::kIdStart)->setFocus(); // editingFinished inside the step
            }
            return Fault::None;
        });
        QTest::mouseClick(Button(quill::kIdStart), Qt::LeftButton);
        QVERIFY(typedInside);
        QCOMPARE(data->m_HexFile, QFile::encodeName(typed).toStdString());
    }

    // After a step the focus is on the natural next button, never in the HEX field, and Enter
    // in the field takes the path over without ending the program.
    void focusGoesToTheNextStepAndEnterKeepsTheWindow() {
        tweakSettings = [](CAppData& d) { d.m_HexFile = QUILL_SAMPLE_HEX; };
        Open();
        auto* edit = Ctl<QLineEdit>(quill::kIdHexFile);
        // Looked at on each exchange and not just at the end: when the focused button is disabled
        // Qt passes the focus on, and the field could hold it for the length of the step and catch
        // stray keys.
        bool neverInField = true;
        bench->dongle.SetFaultHook([&](const Exchange&) {
            neverInField = neverInField && dlg->focusWidget() != edit;
            return Fault::None;
        });
        Button(quill::kIdStart)->setFocus();
        // The focus has to be carried by the step itself: Start with Space, then Enter on the
        // button that is in focus afterwards takes the operator through the whole download.
        QTest::keyClick(Button(quill::kIdStart), Qt::Key_Space);
        QCOMPARE(dlg->focusWidget(), static_cast<QWidget*>(Button(quill::kIdFlash)));
        QTest::keyClick(dlg->focusWidget(), Qt::Key_Return); // the focused Flash button
        QCOMPARE(LastLine(), QStringLiteral("  Click >Reset< to reset kernel"));
        QCOMPARE(dlg->focusWidget(), static_cast<QWidget*>(Button(quill::kIdStart)));
        QVERIFY(neverInField);

        // A failed step: the focus goes to Start as well.
        data->m_HexFile = dir->filePath(QStringLiteral("missing.hex")).toStdString();
        // setText does not report a finished edit, so field and setting are both changed by hand
        // to keep them the same.
        edit->setText(dir->filePath(QStringLiteral("missing.hex")));
        Connect();
        QTest::keyClick(dlg->focusWidget(), Qt::Key_Return);
        QCOMPARE(LastLine(), QStringLiteral("  Press Reset on Hardware before click >Start<"));
        QCOMPARE(dlg->focusWidget(), static_cast<QWidget*>(Button(quill::kIdStart)));

        // Enter in the field would normally accept the dialog. The spy sees an end even if the
        // window were still visible for a moment.
        QSignalSpy finished(dlg.get(), &QDialog::finished);
        edit->setFocus();
        edit->selectAll();
        const QString typed = dir->filePath(QStringLiteral("entered.hex"));
        QTest::keyClicks(edit, typed);
        QTest::keyClick(edit, Qt::Key_Return);
        QVERIFY(dlg->isVisible());
        QCOMPARE(finished.count(), 0);
        QCOMPARE(data->m_HexFile, QFile::encodeName(typed).toStdString());
    }

    // The box puts the place on a second line, while the list joins it to the reason with a blank
    // so that it stays one entry. A null content means that the file is not created at all, and %1
    // stands for its path.
    void refusedFileSaysWhyInTheList_data() {
        QTest::addColumn<QString>("content"); // none: no such file
        QTest::addColumn<QString>("notice");
        QTest::addColumn<QString>("reason");
        QTest::newRow("checksum") << ":0400000001020304F2\n:0400100011223344FF\n:00000001FF\n"
                                  << "Checksum failure\nin line 2"
                                  << "Checksum failure in line 2";
        QTest::newRow("non-hex") << ":0400000001020304F2\n\n:04001000112G3344FF\n:00000001FF\n"
                                 << "Hex record holds a non-hex character\nin line 3, column 13"
                                 << "Hex record holds a non-hex character in line 3, column 13";
        QTest::newRow("no file") << QString() << "File not exist\n%1"
                                 << "cannot read %1: No such file or directory";
    }

    // A refused file is refused whole, nothing erased or programmed; the reason the box gave
    // stays in the list, and in the saved log, under the red line.
    void refusedFileSaysWhyInTheList() {
        QFETCH(QString, content);
        QFETCH(QString, notice);
        QFETCH(QString, reason);
        const QString path = dir->filePath(QStringLiteral("bad.hex"));
        // isNull and not isEmpty: an empty file would be another case than a missing one.
        if (!content.isNull()) {
            quill::test::WriteText(path.toStdString(), content.toStdString());
        }
        notice.replace(QStringLiteral("%1"), path);
        reason.replace(QStringLiteral("%1"), path);
        tweakSettings = [&](CAppData& d) { d.m_HexFile = path.toStdString(); };
        Open();
        Connect();
        QTest::mouseClick(Button(quill::kIdFlash), Qt::LeftButton);
        // Comparing the whole list shows that there was one box and no second one for the same
        // failure.
        QCOMPARE(notices, QStringList({"Orvel-Kernel|" + notice}));
        QCOMPARE(Lines(), QStringList({"  Import HEX Data...", "      Error during import",
                                       "      " + reason, " ", "  Please check file.",
                                       "  Press Reset on Hardware before click >Start<"}));
        QCOMPARE(LineColour(1), kRed);
        QCOMPARE(LineColour(2), kRed);
        QCOMPARE(bench->kernel.erases, 0u);
        // 0x20000 bytes of 0xFF is the bench's flash untouched; together with the erase count it
        // shows that the file was checked as a whole before the target was changed.
        QVERIFY(bench->kernel.Flash() == std::vector<uint8_t>(0x20000, 0xFF));
        CheckStartState();

        const QString log = dir->filePath(QStringLiteral("log.txt"));
        QVERIFY(dlg->SaveLog(log));
        QFile file(log);
        // The system's text file: CR LF lines on Windows.
        QVERIFY(file.open(QIODevice::ReadOnly | QIODevice::Text));
        const QStringList saved = QString::fromUtf8(file.readAll()).split('\n');
        QVERIFY2(saved.value(2).endsWith(" " + QStringLiteral("      ") + reason),
                 qPrintable(saved.join('\n')));
        // The first 23 characters are the time stamp, as in 2000-01-01 12:00:00.000. Written from
        // year to millisecond they sort as text in time order, so a plain comparison will do.
        QVERIFY(saved.value(2).left(23) >= saved.value(1).left(23)); // in time order
    }

    // The number is that of the page as the operator reads it, so the same value serves for the
    // block to spoil and for the page in the expected line.
    void failedVerifyNamesThePage_data() {
        QTest::addColumn<int>("block"); // the page's data block lost on the bus, from 1
        QTest::newRow("first page") << 1;
        QTest::newRow("third page") << 3;
    }

    // A page whose data was lost reads back other than the file: under the library's "CS Error"
    // the window names the page as the bar counted it, and what to do.
    void failedVerifyNamesThePage() {
        QFETCH(int, block);
        tweakSettings = [](CAppData& d) { d.m_HexFile = QUILL_SAMPLE_HEX; };
        Open();
        Connect();
        // The counter is part of the hook and starts at 0 with it. It is raised for each data
        // request, so exactly one is garbled: with block 3 the first two pass and the third is
        // spoiled.
        bench->dongle.SetFaultHook([block, seen = 0](const Exchange& e) mutable {
            const bool data = e.kind == ExchangeKind::MasterRequest && e.sid == 0x36;
            return data && ++seen == block ? Fault::Garble : Fault::None;
        });
        QTest::mouseClick(Button(quill::kIdFlash), Qt::LeftButton);
        QCOMPARE(notices.size(), 1);
        QVERIFY2(notices[0].startsWith(QStringLiteral("Orvel-Kernel|Array CS:")),
                 qPrintable(notices[0]));
        const QStringList lines = Lines();
        // The page line stands between the library's error and the closing request. It is black
        // although it follows a red line, because it is advice and not the error itself.
        QCOMPARE(lines.mid(lines.size() - 3),
                 QStringList({"      CS Error",
                              QStringLiteral("      Page %1 of 4 reads back other than the file: "
                                             "flash again; if it repeats, check the target and "
                                             "its supply")
                                  .arg(block),
                              "  Press Reset on Hardware before click >Start<"}));
        QCOMPARE(LineColour(lines.size() - 3), kRed);
        QCOMPARE(LineColour(lines.size() - 2), kBlack);
        CheckStartState();

        // A failure that is no verify keeps the library's line alone.
        bench->dongle.SetFaultHook(orvel::sim::RefuseAt("erase"));
        // The step fails in the erase this time, before any page could be compared, so the
        // library's line must come directly before the closing one with no page named.
        Connect();
        QTest::mouseClick(Button(quill::kIdFlash), Qt::LeftButton);
        QCOMPARE(LineText(List()->count() - 2), QStringLiteral("      Error in Erase Sequence"));
    }

    // A unit refused as the wrong target gets no Flash: it stays off, also for its key, until the
    // next Start finds the right one.
    void wrongTargetKeepsFlashOff() {
        tweakSettings = [](CAppData& d) { d.m_HexFile = QUILL_SAMPLE_HEX; };
        qputenv("QUILL_EXPECT_TARGET", "003A:4D31");
        // The variable would change each later test, so it is taken back on any way out, also when
        // a check returns early. Doing it again further down does no harm.
        const auto unset = qScopeGuard([] { qunsetenv("QUILL_EXPECT_TARGET"); });
        Open();
        QTest::mouseClick(Button(quill::kIdStart), Qt::LeftButton);
        const QString refusal =
            QStringLiteral("wrong target: the run is for 003A:4D31, the target is 003A:4D30:00");
        QCOMPARE(LastLine(), "      " + refusal);
        QCOMPARE(notices, QStringList({"Wrong target|" + refusal}));
        QVERIFY(!Button(quill::kIdFlash)->isEnabled());
        QCOMPARE(dlg->focusWidget(), static_cast<QWidget*>(Button(quill::kIdStart)));
        // The key is tried as well as the button. An unchanged list and an erase count of 0 show
        // that the refusal cannot be passed by from the keyboard.
        const int lines = List()->count();
        QTest::keyClick(dlg.get(), Qt::Key_F7);
        QCOMPARE(List()->count(), lines);
        QCOMPARE(bench->kernel.erases, 0u);

        // Without the expected target the same unit is accepted at the next Start, so the refusal
        // lasts for one connect and leaves no lock behind.
        qunsetenv("QUILL_EXPECT_TARGET");
        Connect();
        QVERIFY(Button(quill::kIdFlash)->isEnabled());
        QCOMPARE(dlg->focusWidget(), static_cast<QWidget*>(Button(quill::kIdFlash)));
    }

    // A server that refuses the connection leaves the runs in the outbox: the list says so in one
    // short plain line with their count; the whole warning is its tooltip, and what a copy and the
    // saved log get.
    void outboxWarningIsOneShortLine() {
        // A port of our own that nobody listens on.
        const quill::base::LoopbackPort port(false);
        QVERIFY(port.Port() != 0);
        const std::string refusing = "postgresql://quill@127.0.0.1:" + std::to_string(port.Port()) +
                                     "/quill?connect_timeout=1";
        tweakSettings = [](CAppData& d) { d.m_HexFile = QUILL_SAMPLE_HEX; };
        qputenv("QUILL_RECORD", QByteArray::fromStdString(refusing));
        const auto unset = qScopeGuard([] { qunsetenv("QUILL_RECORD"); });
        Open();
        // The path of the outbox follows from the settings file, and the warning has to name that
        // same place to the operator.
        const std::string outbox = quill::records::DefaultOutbox(data->m_SettingsFile);
        // Each round leaves one more run behind, since the server refuses it again: the first line
        // speaks of 1 run that waits, the second of 2 runs that wait.
        for (const char* waiting : {"1 run waits", "2 runs wait"}) {
            Connect();
            QTest::mouseClick(Button(quill::kIdFlash), Qt::LeftButton);
            // The warning comes after the download has ended, so the count is taken now and the
            // next row waited for. The old count is then the index of the new row.
            const int lines = List()->count();
            QTRY_COMPARE_WITH_TIMEOUT(List()->count(), lines + 1, 20000);
            QCOMPARE(LastLine(), QStringLiteral("  Not yet on the line's server: ") + waiting +
                                     " in the outbox");
            QCOMPARE(LineColour(lines), kBlack);
            const QString whole = List()->item(lines)->data(CColorListBox::kDetailRole).toString();
            // The tooltip is rich text so that the long warning is wrapped; it has to be escaped,
            // as a server address may hold characters such as & that have a meaning there.
            QCOMPARE(List()->item(lines)->toolTip(), "<p>" + whole.toHtmlEscaped() + "</p>");
            QVERIFY2(whole.startsWith(QString::fromStdString("warning: the run is not yet on " +
                                                             refusing + " (")),
                     qPrintable(whole));
            QVERIFY2(whole.endsWith(QString::fromStdString("); " + std::string(waiting) +
                                                           " in the outbox " + outbox +
                                                           "; 'quillmark-cli sync' forwards them")),
                     qPrintable(whole));
            // It fits the list's width: no scrolling sideways to read it.
            QVERIFY(QFontMetrics(List()->font()).horizontalAdvance(LastLine()) + 4 <=
                    List()->viewport()->width());
            QVERIFY(dlg->StatusListText(false, true).endsWith(" " + whole + "\n"));
        }
    }

    void browseOpensInTheCurrentFilesFolder() {
        // Just the folder is made, not the file in it: the dialog must open in the folder of the
        // current path even if the file itself is gone.
        QDir(dir->path()).mkdir(QStringLiteral("images"));
        const QString current = dir->filePath(QStringLiteral("images/current.hex"));
        tweakSettings = [&](CAppData& d) {
            d.m_HexFile = QFile::encodeName(current).toStdString();
        };
        Open();
        QTest::mouseClick(Button(quill::kIdBrowse), Qt::LeftButton);
        QCOMPARE(chooser.requests.size(), 1);
        QCOMPARE(chooser.requests[0].directory, dir->filePath(QStringLiteral("images")));
    }

    void droppedHexFileBecomesTheFile() {
        Open();
        dlg->AddStatusLine("extra", LineKind::Plain);
        auto drop = [&](const QList<QUrl>& urls) {
            QMimeData mime;
            mime.setUrls(urls);
            const QPoint at = Ctl<QLineEdit>(quill::kIdHexFile)->geometry().center();
            QDragEnterEvent enter(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
            QApplication::sendEvent(dlg.get(), &enter);
            // Qt delivers a drop only after an accepted enter event, so a refusal at the enter
            // ends the attempt here as it would for a real drag.
            if (!enter.isAccepted()) {
                return false;
            }
            QDropEvent dropped(QPointF(at), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
            QApplication::sendEvent(dlg.get(), &dropped);
            return dropped.isAccepted();
        };
        const QString text = dir->filePath(QStringLiteral("notes.txt"));
        QVERIFY(!drop({QUrl::fromLocalFile(text)}));
        // The name ends in .hex but the address is no local file, so the ending alone may not
        // decide.
        QVERIFY(!drop({QUrl(QStringLiteral("https://example.invalid/a.hex"))}));
        // The ending is in capitals on purpose: it must be matched without regard to case, and the
        // path kept as it was written.
        const QString hex = dir->filePath(QStringLiteral("Dropped.HEX"));
        QVERIFY(drop({QUrl::fromLocalFile(hex)}));
        QCOMPARE(Ctl<QLineEdit>(quill::kIdHexFile)->text(), hex);
        QCOMPARE(data->m_HexFile, QFile::encodeName(hex).toStdString());
        QCOMPARE(List()->count(), 3); // the start lines again, as after Browse
        // A dropped file is saved like one chosen with Browse, so it is there again at the next
        // start.
        QVERIFY(QFile::exists(dir->filePath("Quillmark.ini")));
    }

    // An ELF or S-record file dropped onto the window flashes the bytes of the Intel HEX file
    // the toolchain made of it; a damaged one is refused at the import with the record it names.
    void firmwareFormatsFlashFromTheWindow() {
        const QString fixtures = QStringLiteral(QUILL_FIRMWARE_FIXTURES);
        Open();
        Connect();
        // setText reports no finished edit, so what gets flashed here is the field's text as Flash
        // finds it.
        Ctl<QLineEdit>(quill::kIdHexFile)->setText(fixtures + QStringLiteral("/blink.hex"));
        QTest::mouseClick(Button(quill::kIdFlash), Qt::LeftButton);
        // A copy of the flash after the HEX file, taken before the bench is replaced; it is the
        // measure for the other two formats.
        const auto expected = bench->kernel.Flash();
        for (const char* name : {"blink.elf", "blink.srec"}) {
            // A new bench starts with untouched flash. On the old one the right bytes would
            // already be there from the file before, and a download that did nothing would pass.
            // Open follows at once, to install the new dongle as the driver.
            bench = std::make_unique<orvel::sim::SimBench>();
            Open();
            Connect();
            Ctl<QLineEdit>(quill::kIdHexFile)
                ->setText(fixtures + QLatin1Char('/') + QLatin1String(name));
            QTest::mouseClick(Button(quill::kIdFlash), Qt::LeftButton);
            QVERIFY2(bench->kernel.Flash() == expected, name);
        }
        QFile srec(fixtures + QStringLiteral("/blink.srec"));
        QVERIFY(srec.open(QIODevice::ReadOnly));
        QByteArray bad = srec.readAll();
        bad[bad.indexOf('\n') + 10] = char(bad[bad.indexOf('\n') + 10] ^ 1);
        const QString badPath = dir->filePath(QStringLiteral("bad.srec"));
        QFile out(badPath);
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(bad);
        out.close();
        Connect();
        notices.clear();
        // The flash holds the last good file here and not 0xFF, so the check is that the refused
        // file leaves it as it was.
        const auto before = bench->kernel.Flash();
        Ctl<QLineEdit>(quill::kIdHexFile)->setText(badPath);
        QTest::mouseClick(Button(quill::kIdFlash), Qt::LeftButton);
        QVERIFY(bench->kernel.Flash() == before);
        const QStringList lines = Lines();
        const qsizetype failed = lines.indexOf(QStringLiteral("      Error during import"));
        QVERIFY2(failed >= 0, qPrintable(lines.join('\n')));
        QCOMPARE(notices.size(), 1);
        QVERIFY2(notices[0].contains(QStringLiteral("line 2")), qPrintable(notices[0]));
        // The box's reason, on one line, under the red one.
        QCOMPARE(lines.value(failed + 1),
                 "      " + notices[0].section(QLatin1Char('|'), 1).replace('\n', ' '));
    }

    void statusListCopiesAndSavesItsLines() {
        Open();
        dlg->ClearStatusList();
        dlg->AddStatusLine("  first", LineKind::Plain);
        // Byte 0xB4 is the accent in Latin-1, the form in which the library hands over its texts.
        // On the clipboard and in the saved log it must come out as the one character U+00B4.
        dlg->AddStatusLine("      Can\xB4t read", LineKind::Error);
        dlg->AddStatusLine("  third", LineKind::Success);
        QGuiApplication::clipboard()->clear();
        List()->setFocus();
        QTest::keyClick(List(), Qt::Key_A, Qt::ControlModifier);
        QCOMPARE(List()->selectedItems().size(), 3);
        QTest::keyClick(List(), Qt::Key_C, Qt::ControlModifier);
        const QString all = QStringLiteral("  first\n      Can\u00B4t read\n  third\n");
        QCOMPARE(QGuiApplication::clipboard()->text(), all);
        List()->clearSelection();
        // The third line is selected before the first, and the copy must still follow the order of
        // the list.
        List()->item(2)->setSelected(true);
        List()->item(0)->setSelected(true);
        QTest::keyClick(List(), Qt::Key_C, Qt::ControlModifier);
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("  first\n  third\n"));

        // The menu is built without being shown and belongs to the caller, so its entries can be
        // triggered here without a popup that blocks.
        std::unique_ptr<QMenu> menu(dlg->BuildContextMenu(nullptr));
        QStringList entries;
        QAction* copyAll = nullptr;
        QAction* save = nullptr;
        // The entries are found by their text and not by position, so new entries between them do
        // not matter; the check after the loop reports all texts if one is missing.
        for (QAction* a : menu->actions()) {
            entries << a->text();
            copyAll = a->text() == QStringLiteral("Copy &all") ? a : copyAll;
            save = a->text() == QStringLiteral("&Save log\u2026") ? a : save;
        }
        QCOMPARE(entries.first(), QStringLiteral("Info about Quillmark..."));
        QVERIFY2(copyAll != nullptr && save != nullptr, qPrintable(entries.join('|')));
        QGuiApplication::clipboard()->clear();
        copyAll->trigger();
        QCOMPARE(QGuiApplication::clipboard()->text(), all);

        const QString log = dir->filePath(QStringLiteral("run.txt"));
        chooser.saveAnswer = log;
        save->trigger();
        QCOMPARE(chooser.saveRequests.size(), 1);
        QFile file(log);
        QVERIFY(file.open(QIODevice::ReadOnly | QIODevice::Text));
        const QStringList lines = QString::fromUtf8(file.readAll()).split('\n');
        // Each of the three lines ends with a line end, so splitting leaves an empty fourth part.
        // Three parts would mean that the last line end is missing.
        QCOMPARE(lines.size(), 4); // three lines and the last line end
        const QRegularExpression stamped(
            QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} (.*)$"));
        const QStringList texts{"  first", "      Can\u00B4t read", "  third"};
        for (int i = 0; i < 3; ++i) {
            const QRegularExpressionMatch m = stamped.match(lines[i]);
            QVERIFY2(m.hasMatch(), qPrintable(lines[i]));
            QCOMPARE(m.captured(1), texts[i]);
        }
    }

    void windowGrowsAroundTheStatusList() {
        Open();
        const QSize initial = dlg->size();
        QCOMPARE(dlg->minimumSize(), initial);
        const QRect list = List()->geometry();
        const QRect bar = Ctl<QProgressBar>(quill::kIdProgress)->geometry();
        const QRect exit = Button(quill::kIdExit)->geometry();
        const QRect start = Button(quill::kIdStart)->geometry();
        const QRect edit = Ctl<QLineEdit>(quill::kIdHexFile)->geometry();
        // The list takes up the extra size in both directions. The bar below it moves down by 90
        // and widens by 120, Exit moves with the corner, Start just moves down, and the file field
        // just widens.
        dlg->resize(initial + QSize(120, 90));
        QCOMPARE(List()->geometry(), list.adjusted(0, 0, 120, 90));
        QCOMPARE(Ctl<QProgressBar>(quill::kIdProgress)->geometry(), bar.adjusted(0, 90, 120, 90));
        QCOMPARE(Button(quill::kIdExit)->geometry(), exit.translated(120, 90));
        QCOMPARE(Button(quill::kIdStart)->geometry(), start.translated(0, 90));
        QCOMPARE(Ctl<QLineEdit>(quill::kIdHexFile)->geometry(), edit.adjusted(0, 0, 120, 0));
        QCOMPARE(dlg->StatusBar()->geometry().bottom(), dlg->height() - 1);
        // Back at the first size the list must lie exactly where it was, so the places may not
        // drift with repeated resizing.
        dlg->resize(initial);
        QCOMPARE(List()->geometry(), list);
    }

    // The frame's title stands above the list, not on its border.
    void monitorStatusTitleClearsTheList() {
        Open();
        auto* box = dlg->findChild<QGroupBox*>();
        QVERIFY(box != nullptr);
        QStyleOptionGroupBox option;
        // Asks the style where it would draw the title, as that depends on font and style. The
        // result is relative to the frame, so the frame's own position is added before it is
        // compared with the list.
        option.initFrom(box);
        option.text = box->title();
        option.subControls = QStyle::SC_GroupBoxLabel;
        const QRect label = box->style()->subControlRect(QStyle::CC_GroupBox, &option,
                                                         QStyle::SC_GroupBoxLabel, box);
        QVERIFY2(
            box->y() + label.bottom() < List()->y(),
            qPrintable(QStringLiteral("%1 %2").arg(box->y() + label.bottom()).arg(List()->y())));
        // The frame's place from the template in pixels. Making room for the title may move its
        // top edge, but the bottom has to stay, since the progress bar and the buttons come below.
        const QRect place = quill::res::DialogUnits(dlg->font()).ToPixels(5, 45, 395, 120);
        QCOMPARE(box->geometry().bottom(), place.bottom()); // it grows upwards only
    }

    void menuKeyInTheFieldOpensTheWindowsMenu() {
        Open();
        auto* edit = Ctl<QLineEdit>(quill::kIdHexFile);
        QString first;
        // The menu blocks inside sendEvent, so its reader is queued before the event is sent. If
        // no popup is up, first stays empty and the comparison fails.
        QTimer::singleShot(0, this, [&] {
            auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            if (menu == nullptr) {
                return;
            }
            first = menu->actions().isEmpty() ? QString() : menu->actions().first()->text();
            menu->close();
        });
        QContextMenuEvent event(QContextMenuEvent::Keyboard, QPoint(2, 2),
                                edit->mapToGlobal(QPoint(2, 2)));
        // The event goes to the field, which has an edit menu of its own by default; the window's
        // menu has to come up in its place.
        QApplication::sendEvent(edit, &event);
        QCOMPARE(first, QStringLiteral("Info about Quillmark..."));
    }

    void configureFromF5RefreshesTheSummary() {
        int opened = 0;
        // Stands in for the sheet: it changes two settings and returns, and the window has to show
        // them afterwards without being told what changed.
        configureHook = [&](QWidget* parent) {
            QCOMPARE(parent, static_cast<QWidget*>(dlg.get()));
            ++opened;
            data->m_ChecksumMode = 0;
            data->m_Program = 0;
        };
        Open();
        QTest::keyClick(dlg.get(), Qt::Key_F5);
        QCOMPARE(opened, 1);
        QCOMPARE(Ctl<QLineEdit>(quill::kIdChecksumText)->text(),
                 QStringLiteral("Checksum-Calculation from imported HEX data"));
        QCOMPARE(dlg->Pane(1)->text(), QStringLiteral(" no Program"));
        // Configure is switched off by hand, since no step is running that would do it.
        Button(quill::kIdConfigure)->setEnabled(false);
        QTest::keyClick(dlg.get(), Qt::Key_F5); // a key never runs a disabled button's command
        QCOMPARE(opened, 1);
    }

    void configureOpensTheSheet() {
        Open();
        bool seen = false;
        // No hook is set in this test, so the real sheet opens.
        OnNextModal([&](QWidget* modal) {
            QCOMPARE(modal->windowTitle(), QStringLiteral("Configure"));
            seen = true;
            QTest::keyClick(modal, Qt::Key_F5); // the sheet's own keys stay its own
            // If F5 reached the main window from here it would open a second sheet on top of this
            // one, and the active modal window would be another.
            QCOMPARE(QApplication::activeModalWidget(), modal);
            QTest::keyClick(modal, Qt::Key_Escape);
        });
        QTest::mouseClick(Button(quill::kIdConfigure), Qt::LeftButton);
        QVERIFY(seen);
    }

    // One row gives the fault and what both programs must record for it. exitCode is the tool's,
    // also kept in the window's record; 130 is 128 plus the number of the interrupt signal. In the
    // last row nothing can be recorded, so its result columns are not used.
    void downloadsAreRecordedWhenAsked_data() {
        QTest::addColumn<bool>("goodFile");
        QTest::addColumn<bool>("goodStore");
        QTest::addColumn<QString>("benchFails"); // as RefuseAt names the step, or the Abort button
        QTest::addColumn<QString>("result");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("failedStep");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("expectTarget"); // QUILL_EXPECT_TARGET, --expect-target
        QTest::newRow("download") << true << true << QString() << "ok" << 0 << QString()
                                  << QString() << QString();
        // The reason is the message: here the path, which the test names below.
        QTest::newRow("import refused")
            << false << true << QString() << "import refused" << 5 << "import"
            << "cannot read %1: No such file or directory" << QString();
        QTest::newRow("erase fails") << true << true << "erase"
                                     << "erase failed" << 6 << "erase"
                                     << "Error in Erase Sequence" << QString();
        QTest::newRow("operator aborts") << true << true << "Abort"
                                         << "aborted" << 130 << "program"
                                         << "Error in Page Write Sequence" << QString();
        QTest::newRow("wrong target")
            << true << true << QString() << "wrong target" << 10 << "target check"
            << "wrong target: the run is for 003A:4D31, the target is 003A:4D30:00"
            << "003A:4D31";
        QTest::newRow("store is no database")
            << true << false << QString() << QString() << 0 << QString() << QString() << QString();
    }

    // The window and quillmark-cli record the same download the same way, field for field, so
    // one history filter finds the runs of both.
    void downloadsAreRecordedWhenAsked() {
        QFETCH(bool, goodFile);
        QFETCH(bool, goodStore);
        QFETCH(QString, benchFails);
        QFETCH(QString, result);
        QFETCH(int, exitCode);
        QFETCH(QString, failedStep);
        QFETCH(QString, message);
        QFETCH(QString, expectTarget);
        const std::string hex =
            goodFile ? QUILL_SAMPLE_HEX : dir->filePath("none.hex").toStdString();
        // The path is known once the test's folder exists, so the table holds a placeholder that
        // is filled in here.
        if (message.contains(QStringLiteral("%1"))) {
            message = message.arg(QString::fromStdString(hex));
        }
        tweakSettings = [hex](CAppData& d) { d.m_HexFile = hex; };
        const std::string store = dir->filePath("station.db").toStdString();
        // A text file in the place of the database makes the store unusable while the download
        // itself can still succeed.
        if (!goodStore) {
            QFile junk(QString::fromStdString(store));
            QVERIFY(junk.open(QIODevice::WriteOnly));
            junk.write("not a database\n");
        }
        // The same fault for both front-ends; the abort is the Abort button in the window and
        // Ctrl-C in the tool.
        const auto failBench = [&](std::function<void()> strike) {
            if (benchFails == QStringLiteral("Abort")) {
                // The lambda carries its own struck flag, and a new one is installed for each
                // program, so the window and the tool are both hit at their first page write
                // request.
                bench->dongle.SetFaultHook([strike, struck = false](const Exchange& e) mutable {
                    if (!struck && e.kind == ExchangeKind::MasterRequest && e.sid == 0x34) {
                        struck = true;
                        strike();
                    }
                    return Fault::None;
                });
            } else if (!benchFails.isEmpty()) {
                bench->dongle.SetFaultHook(orvel::sim::RefuseAt(benchFails.toStdString()));
            } else {
                bench->dongle.SetFaultHook(nullptr);
            }
        };
        qputenv("QUILL_RECORD", QByteArray::fromStdString(store));
        qputenv("QUILL_EXPECT_TARGET", expectTarget.toLatin1());
        qputenv("QUILL_READ_SERIAL", "1");
        Open();
        Connect();
        failBench([this] { QTest::mouseClick(Button(quill::kIdStart), Qt::LeftButton); });
        // Taken after the connect, so that just the click on Flash can raise it.
        const uint32_t erasesBefore = bench->kernel.erases;
        QTest::mouseClick(Button(quill::kIdFlash), Qt::LeftButton);
        // The variables are taken back before the checks below, because a failing one returns at
        // once and would leave them set for the next test. The tool gets the same choices through
        // its options.
        qunsetenv("QUILL_RECORD");
        qunsetenv("QUILL_EXPECT_TARGET");
        qunsetenv("QUILL_READ_SERIAL");
        if (!expectTarget.isEmpty()) {
            // Refused and recorded at the connect, with a box and a red line; Flash stays off, so
            // nothing is erased.
            QCOMPARE(bench->kernel.erases, erasesBefore);
            QVERIFY(!Button(quill::kIdFlash)->isEnabled());
            QCOMPARE(notices, QStringList({"Wrong target|" + message}));
            QCOMPARE(LastLine(), "      " + message);
            QCOMPARE(LineColour(List()->count() - 1), kRed);
        }
        if (!goodStore) {
            QVERIFY2(LastLine().contains("the station database " + QString::fromStdString(store)),
                     qPrintable(LastLine()));
            QCOMPARE(LineColour(List()->count() - 1), kRed);
            // With a store that is no database there are no rows to compare, so the tool is not
            // run in this case.
            return;
        }
        // The list shows nothing more than without a record.
        QVERIFY(!LastLine().contains("record"));

        // quillmark-cli, in this process, on the same bench.
        failBench([] { quill::base::StopNow(); });
        quill::cli::Options options;
        options.command = "flash";
        options.hexFile = hex;
        options.records = {store};
        options.expectTarget = expectTarget.toStdString();
        options.readSerial = true;
        QString cliErr;
        const int code = RunCli(options, &cliErr);
        QVERIFY2(code == exitCode, qPrintable(cliErr));

        std::string error;
        const auto db = quill::records::StationDb::OpenExisting(store, &error);
        QVERIFY2(db, error.c_str());
        std::vector<quill::records::Fields> rows;
        QVERIFY(db->Query(
            {}, [&](const quill::records::Fields& f) { rows.push_back(f); }, &error));
        QCOMPARE(rows.size(), size_t{2});
        // Reads from row 0, which is the window's run: it was recorded first. Row 1 is the tool's
        // and is compared with it field by field below.
        const auto field = [&](const char* name) {
            return QString::fromStdString(rows[0][quill::records::FieldIndex(name)].text);
        };
        QCOMPARE(field("result"), result);
        QCOMPARE(rows[0][quill::records::FieldIndex("exit_code")].integer, exitCode);
        QCOMPARE(field("failed_step"), failedStep);
        QCOMPARE(field("message"), message);
        QVERIFY(field("tool").startsWith("Quillmark "));
        QCOMPARE(field("command"), QStringLiteral("flash"));
        QCOMPARE(field("variant"), QStringLiteral("0"));
        QCOMPARE(rows[0][quill::records::FieldIndex("nad")].integer, 127);
        QVERIFY(!field("dongle").isEmpty());
        QCOMPARE(field("meta"), QStringLiteral("{}"));
        // 36 characters is the length of a UUID in its usual form, 32 hex digits and 4 hyphens.
        QCOMPARE(field("run_id").size(), 36);
        QCOMPARE(field("target_supplier") + ":" + field("target_function") + ":" +
                     field("target_variant"),
                 QStringLiteral("003A:4D30:00"));
        QCOMPARE(field("target_serial"), QStringLiteral("0001E240"));
        QCOMPARE(field("unit_run").size(), 36);
        QCOMPARE(rows[0][quill::records::FieldIndex("last_attempt")].integer, 1);
        if (goodFile) {
            // sha256sum resources/sample.hex
            QCOMPARE(
                field("hex_sha256"),
                QStringLiteral("0423b2fea4ee16c5738b11e3a89ff8d479f02330606f42d3ec7e601b2541389f"));
            QCOMPARE(rows[0][quill::records::FieldIndex("imported_bytes")].integer,
                     expectTarget.isEmpty() ? 4612 : 0); // a wrong target imports nothing
        }
        QVERIFY(QString::fromStdString(rows[1][quill::records::FieldIndex("tool")].text)
                    .startsWith("quillmark-cli "));
        // Goes through the whole field table, so a field added later is compared too unless it is
        // excepted here. The exceptions are what must differ between two runs: their ids, times
        // and the names of the programs.
        for (size_t i = 0; i < quill::records::kFieldCount; ++i) {
            const std::string_view name = quill::records::kFieldNames[i];
            if (name == "run_id" || name == "time" || name == "duration_s" || name == "tool" ||
                name == "program" || name == "unit_run") {
                continue;
            }
            // A file the tool cannot read is refused before it opens a dongle; the window was
            // connected with Start before Flash.
            static constexpr std::string_view kConnection[] = {
                "nad",          "variant",         "dongle",          "dongle_serial",
                "dongle_port",  "target_supplier", "target_function", "target_variant",
                "target_serial"};
            if (!goodFile && std::find(std::begin(kConnection), std::end(kConnection), name) !=
                                 std::end(kConnection)) {
                continue;
            }
            const quill::records::FieldValue& w = rows[0][i];
            const quill::records::FieldValue& c = rows[1][i];
            // The kind is compared along with the values, because a field without a value and one
            // with an empty text could otherwise look the same.
            QVERIFY2(w.kind == c.kind && w.text == c.text && w.integer == c.integer &&
                         w.real == c.real,
                     qPrintable(QStringLiteral("%1: window '%2' %3, tool '%4' %5")
                                    .arg(QString::fromUtf8(name.data(), int(name.size())),
                                         QString::fromStdString(w.text))
                                    .arg(w.integer)
                                    .arg(QString::fromStdString(c.text))
                                    .arg(c.integer)));
        }
        // One filter finds both.
        quill::records::Filter filter;
        filter.result = result.toStdString();
        size_t found = 0;
        // Counting through a filter on the result shows that both runs carry the same word, down
        // to the last letter, for a history search.
        QVERIFY(db->Query(
            filter, [&](const quill::records::Fields&) { ++found; }, &error));
        QCOMPARE(found, size_t{2});
    }

    // The window's runs take their store, station, serial reading and expected target from the
    // settings file; each environment variable overrides its setting.
    void runOptionsComeFromTheSettings() {
        const std::string settingsStore = dir->filePath("settings.db").toStdString();
        const std::string envStore = dir->filePath("env.db").toStdString();
        {
            // Writes the settings file that Open will load. It has a block of its own so that this
            // object is gone before the window starts and cannot be mistaken for the window's
            // data.
            CAppData saved;
            saved.m_ProgramDir = QFile::encodeName(dir->path() + QLatin1Char('/')).toStdString();
            saved.AssignDefaults();
            saved.AssignSettingsFile();
            saved.m_HexFile = QUILL_SAMPLE_HEX;
            saved.m_StationName = "bench-3";
            saved.m_RecordStore = settingsStore;
            saved.m_ReadSerial = 1;
            saved.m_ExpectTarget = "003A:4D30";
            saved.SaveSettings();
        }
        // Gives no rows when the store cannot be opened, so a missing store shows as a wrong count
        // in the caller.
        const auto rows = [](const std::string& store) {
            std::string error;
            std::vector<quill::records::Fields> all;
            const auto db = quill::records::StationDb::OpenExisting(store, &error);
            if (db) {
                db->Query(
                    {}, [&](const quill::records::Fields& f) { all.push_back(f); }, &error);
            }
            return all;
        };
        const auto text = [](const quill::records::Fields& row, const char* name) {
            return QString::fromStdString(row[quill::records::FieldIndex(name)].text);
        };
        Open();
        QCOMPARE(data->m_RecordStore, settingsStore);
        Connect();
        QCOMPARE(LastLine(), QStringLiteral("      Target serial number 0001E240"));
        QTest::mouseClick(Button(quill::kIdFlash), Qt::LeftButton);
        std::vector<quill::records::Fields> got = rows(settingsStore);
        QCOMPARE(got.size(), size_t{1});
        QCOMPARE(text(got[0], "result"), QStringLiteral("ok"));
        QCOMPARE(text(got[0], "station"), QStringLiteral("bench-3"));
        QCOMPARE(text(got[0], "target_serial"), QStringLiteral("0001E240"));

        // Another expected target in the settings: refused at the connect, and recorded there.
        data->m_ExpectTarget = "003A:4D31";
        // The expected target was changed in the open window's data, so it is looked up at each
        // Start. The refusal adds a second row although nothing was downloaded.
        QTest::mouseClick(Button(quill::kIdStart), Qt::LeftButton);
        QVERIFY(!Button(quill::kIdFlash)->isEnabled());
        got = rows(settingsStore);
        QCOMPARE(got.size(), size_t{2});
        QCOMPARE(text(got[1], "result"), QStringLiteral("wrong target"));

        // The environment overrides each of them; the station has no variable and stays.
        qputenv("QUILL_RECORD", QByteArray::fromStdString(envStore));
        qputenv("QUILL_EXPECT_TARGET", "003A:4D30");
        qputenv("QUILL_READ_SERIAL", "0");
        // All three are taken back on any way out, since a leftover store or target would change
        // the runs of later tests.
        const auto unset = qScopeGuard([] {
            qunsetenv("QUILL_RECORD");
            qunsetenv("QUILL_EXPECT_TARGET");
            qunsetenv("QUILL_READ_SERIAL");
        });
        Connect();
        QCOMPARE(LastLine(), QLatin1String(kTargetLine)); // no serial number read
        QTest::mouseClick(Button(quill::kIdFlash), Qt::LeftButton);
        // Still the two rows from before: the variable replaces the store from the settings and is
        // not used in addition to it.
        QCOMPARE(rows(settingsStore).size(), size_t{2});
        got = rows(envStore);
        QCOMPARE(got.size(), size_t{1});
        QCOMPARE(text(got[0], "result"), QStringLiteral("ok"));
        QCOMPARE(text(got[0], "station"), QStringLiteral("bench-3"));
        // A serial number that was not asked for is recorded as no value, not as an empty text, so
        // the two can be told apart later.
        QCOMPARE(got[0][quill::records::FieldIndex("target_serial")].kind,
                 quill::records::FieldValue::Kind::Null);
    }

    // A recipe taken as the firmware file holds for the window's runs: its file, checksum word,
    // target, serial reading, attempts and per-unit data, whatever the settings say; another file
    // than the one it names is refused before anything is erased.
    void recipeHoldsForTheWindowsRuns() {
        // The recipe names its file without a folder, so the copy is put beside the recipe under
        // that name.
        QVERIFY(QFile::copy(QUILL_SAMPLE_HEX, dir->filePath("app.hex")));
        const QString recipe = dir->filePath("line.toml");
        // The hash is the one part that varies: first the right one, later one that does not fit
        // the file.
        const auto writeRecipe = [&](const QByteArray& sha) {
            QFile file(recipe);
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write(
                "name = \"K30 application 2.3\"\n[firmware]\nfile = \"app.hex\"\nsha256 = \"" +
                sha +
                "\"\n[target]\nexpect = \"003A:4D30\"\nread_serial = true\n"
                "[download]\nchecksum = \"dev\"\nattempts = 2\n"
                "[[patch]]\naddress = 0x1FF00\nlength = 16\nvalue = \"unit\"\n"
                "format = \"ascii\"\n");
        };
        // sha256sum resources/sample.hex
        writeRecipe("0423b2fea4ee16c5738b11e3a89ff8d479f02330606f42d3ec7e601b2541389f");
        const std::string store = dir->filePath("station.db").toStdString();
        // The settings contradict the recipe on purpose, with another checksum mode and a target
        // that would be refused, so a value taken from the wrong side shows.
        tweakSettings = [store](CAppData& d) {
            d.m_ChecksumMode = 0;
            d.m_RecordStore = store;
            d.m_ExpectTarget = "003A:4D31"; // the recipe's target holds
        };
        Open();
        QVERIFY(dlg->SetHexFile(recipe));
        QCOMPARE(Ctl<QLineEdit>(quill::kIdChecksumText)->text(),
                 QString::fromLatin1(quill::ChecksumText(1)));
        Connect();
        QCOMPARE(LastLine(), QStringLiteral("      Target serial number 0001E240"));
        QVERIFY(Button(quill::kIdFlash)->isEnabled());
        bench->dongle.SetFaultHook(orvel::sim::RefuseAt("erase")); // once: the retry mends it
        QTest::mouseClick(Button(quill::kIdFlash), Qt::LeftButton);

        std::string error;
        const auto db = quill::records::StationDb::OpenExisting(store, &error);
        QVERIFY2(db, error.c_str());
        std::vector<quill::records::Fields> rows;
        const auto query = [&] {
            rows.clear();
            QVERIFY(db->Query(
                {}, [&](const quill::records::Fields& f) { rows.push_back(f); }, &error));
        };
        query();
        const auto field = [&](size_t row, const char* name) {
            return QString::fromStdString(rows[row][quill::records::FieldIndex(name)].text);
        };
        QCOMPARE(rows.size(), size_t{2});
        QCOMPARE(field(0, "result"), QStringLiteral("erase failed"));
        // The failed first attempt is a row of its own, marked with 0 because another followed.
        // attempt is 2 in the second row, which is as many as the recipe allows.
        QCOMPARE(rows[0][quill::records::FieldIndex("last_attempt")].integer, 0);
        QCOMPARE(field(1, "result"), QStringLiteral("ok"));
        QCOMPARE(rows[1][quill::records::FieldIndex("attempt")].integer, 2);
        QCOMPARE(field(1, "recipe"), QStringLiteral("K30 application 2.3"));
        QCOMPARE(field(1, "checksum"), QStringLiteral("dev"));
        QCOMPARE(field(1, "target_serial"), QStringLiteral("0001E240"));
        const std::vector<uint8_t>& flash = bench->kernel.Flash();
        // The patch at 0x1FF00 is 16 bytes long: the serial number fills the first 8 as text and
        // the rest is zero. The bytes come from this unit, not from the file.
        QCOMPARE(QByteArray(reinterpret_cast<const char*>(flash.data()) + 0x1FF00, 16),
                 QByteArray("0001E240\0\0\0\0\0\0\0\0", 16));
        // 0x7FC is the last word of the first 2k page, 0x800 - 4. The bytes 00 00 40 16 read from
        // the low end are 0x16400000.
        QCOMPARE(QByteArray(reinterpret_cast<const char*>(flash.data()) + 0x7FC, 4),
                 QByteArray("\x00\x00\x40\x16", 4)); // the development word, little endian
        QCOMPARE(data->m_ChecksumMode, 0);           // the setting stays the operator's

        // Has the length of a hash but is not that of app.hex. The recipe is changed on disk after
        // the window took it, so it has to be read again for the next run.
        writeRecipe(QByteArray(64, '0'));
        Connect();
        const uint32_t erases = bench->kernel.erases;
        QTest::mouseClick(Button(quill::kIdFlash), Qt::LeftButton);
        // An unchanged count means that the mismatch was found before the erase, so the unit keeps
        // its good contents.
        QCOMPARE(bench->kernel.erases, erases);
        QVERIFY2(LastLine().contains(QStringLiteral("the recipe names 0000")),
                 qPrintable(LastLine()));
        query();
        QCOMPARE(rows.size(), size_t{3});
        QCOMPARE(field(2, "result"), QStringLiteral("import refused"));
    }

    // The record's hash is that of the bytes imported: the download imports the private copy the
    // hash was taken from, so a file replaced meanwhile changes neither; a FIFO named as the file
    // does not freeze the window and gets no hash.
    void recordedHashStaysHonest() {
        const std::string hex = dir->filePath("app.hex").toStdString();
        QVERIFY(QFile::copy(QUILL_SAMPLE_HEX, QString::fromStdString(hex)));
        tweakSettings = [hex](CAppData& d) { d.m_HexFile = hex; };
        const std::string store = dir->filePath("station.db").toStdString();
        qputenv("QUILL_RECORD", QByteArray::fromStdString(store));
        Open();
        Connect();
        bool replaced = false;
        // Strikes at the first 0x31 request, that is, during the erase, when the import is over.
        // The file is then replaced by one that holds nothing but the end record, which would give
        // another hash and no bytes.
        bench->dongle.SetFaultHook([&](const Exchange& e) {
            if (!replaced && e.kind == ExchangeKind::MasterRequest && e.sid == 0x31) {
                const std::string fresh = hex + ".new";
                quill::test::WriteText(fresh, ":00000001FF\n");
                replaced = quill::base::RenameReplacing(fresh, hex);
            }
            return Fault::None;
        });
        QTest::mouseClick(Button(quill::kIdFlash), Qt::LeftButton);
        QVERIFY(replaced);

        const QString fifo = dir->filePath(QStringLiteral("fifo.hex"));
        // errno tells a system without FIFOs from a real failure, so it has to be looked at before
        // anything else can change it. By now the first half, with the replaced file, has already
        // run.
        if (!quill::base::MakeFifo(QFile::encodeName(fifo).toStdString())) {
            QCOMPARE(errno, ENOSYS);
            QSKIP("this system has no FIFOs");
        }
        data->m_HexFile = QFile::encodeName(fifo).toStdString();
        // The field is set along with the setting, because Flash reads what the field shows.
        Ctl<QLineEdit>(quill::kIdHexFile)->setText(fifo);
        Connect();
        QTest::mouseClick(Button(quill::kIdFlash), Qt::LeftButton); // returns: nothing blocks
        qunsetenv("QUILL_RECORD");
        QVERIFY(List()->count() > 0);

        std::string error;
        const auto db = quill::records::StationDb::OpenExisting(store, &error);
        QVERIFY2(db, error.c_str());
        std::vector<quill::records::Fields> rows;
        QVERIFY(db->Query(
            {}, [&](const quill::records::Fields& f) { rows.push_back(f); }, &error));
        QCOMPARE(rows.size(), size_t{2});
        QCOMPARE(
            QString::fromStdString(rows[0][quill::records::FieldIndex("hex_sha256")].text),
            QStringLiteral("0423b2fea4ee16c5738b11e3a89ff8d479f02330606f42d3ec7e601b2541389f"));
        QCOMPARE(rows[0][quill::records::FieldIndex("imported_bytes")].integer, 4612);
        QCOMPARE(QString::fromStdString(rows[0][quill::records::FieldIndex("result")].text),
                 QStringLiteral("ok"));
        // No value, as opposed to an empty text or the hash of nothing: the record says that no
        // hash was taken.
        QCOMPARE(rows[1][quill::records::FieldIndex("hex_sha256")].kind,
                 quill::records::FieldValue::Kind::Null);
    }

    // A recorded run for the line's server is in the outbox when the download's result shows;
    // the server gets it while the window goes on, and one that does not answer only delays the
    // warning and never the window's close.
    void runsReachTheServerOffTheWindow() {
        // An unset and an empty TMPDIR both fall back to /tmp. The file there gives the address of
        // the database server; without it the test is skipped and not failed.
        const char* tmp = std::getenv("TMPDIR");
        QFile uriFile(QString::fromLocal8Bit(tmp != nullptr && *tmp != 0 ? tmp : "/tmp") +
                      "/quill-pg-" QUILL_PG_NAME "/uri");
        if (!uriFile.open(QIODevice::ReadOnly)) {
            QSKIP("the records' PostgreSQL server is not running");
        }
        const std::string server = uriFile.readLine().trimmed().toStdString();
        // A server that takes the connection and never says a word.
        const quill::base::LoopbackPort listener(true);
        QVERIFY(listener.Port() != 0);
        const std::string silent =
            "postgresql://quill@127.0.0.1:" + std::to_string(listener.Port()) + "/quill";

        tweakSettings = [](CAppData& d) { d.m_HexFile = QUILL_SAMPLE_HEX; };
        // The store is set for one connect and one download and taken back at once, so each call
        // can name another server within the same window.
        const auto flash = [&](const std::string& store) {
            qputenv("QUILL_RECORD", QByteArray::fromStdString(store));
            Connect();
            QTest::mouseClick(Button(quill::kIdFlash), Qt::LeftButton);
            qunsetenv("QUILL_RECORD");
        };
        Open();
        const std::string outbox = quill::records::DefaultOutbox(data->m_SettingsFile);
        flash(silent + "?connect_timeout=3");
        // The download is over and the next step offered while the server still holds the run.
        QVERIFY(dlg->Forwarding());
        QVERIFY(Button(quill::kIdReset)->isEnabled());
        QVERIFY(Button(quill::kIdStart)->isEnabled());
        // Counted while the forward is still under way, so the one row that comes on top of this
        // is the warning.
        const int lines = List()->count();
        QTRY_COMPARE_WITH_TIMEOUT(List()->count(), lines + 1, 20000);
        QCOMPARE(LastLine(),
                 QStringLiteral("  Not yet on the line's server: 1 run waits in the outbox"));
        const QString warning = List()->item(lines)->data(CColorListBox::kDetailRole).toString();
        QVERIFY2(warning.startsWith(QString::fromStdString("warning: the run is not yet on " +
                                                           silent + "?connect_timeout=3 (")),
                 qPrintable(warning));
        QVERIFY2(warning.endsWith(QString::fromStdString("); 1 run waits in the outbox " + outbox +
                                                         "; 'quillmark-cli sync' forwards them")),
                 qPrintable(warning));
        QCOMPARE(LineColour(lines), kBlack);

        // The server that answers gets the new run, never the one recorded for the silent server:
        // that one keeps waiting for its own.
        flash(server);
        QTRY_VERIFY_WITH_TIMEOUT(!dlg->Forwarding(), 20000);
        QCoreApplication::sendPostedEvents(); // a warning is posted before the forward ends
        QVERIFY2(!LastLine().startsWith("  Not yet on"), qPrintable(LastLine()));
        std::string error;
        const auto box = quill::records::StationDb::OpenExisting(outbox, &error);
        QVERIFY2(box, error.c_str());
        // Starts at a number that cannot be right, so a call that reports success without setting
        // it does not pass.
        size_t waiting = 99;
        QVERIFY2(box->PendingCount(&waiting, &error), error.c_str());
        QCOMPARE(waiting, size_t{1});
        // Asks again for the silent server alone. With 1 in all and 1 for that server, nothing is
        // left waiting for the one that answered.
        QVERIFY2(box->PendingCount(quill::records::ServerKey(silent + "?connect_timeout=3"), false,
                                   &waiting, &error),
                 error.c_str());
        QCOMPARE(waiting, size_t{1});
        // The outbox still lists both runs, the forwarded one included, so their ids can be looked
        // up on the server.
        std::vector<std::string> sent;
        QVERIFY(box->Query(
            {},
            [&](const quill::records::Fields& f) {
                sent.push_back(f[quill::records::FieldIndex("run_id")].text);
            },
            &error));
        QCOMPARE(sent.size(), size_t{2});
        const auto line = quill::records::LineDb::Connect(server, &error);
        QVERIFY2(line, error.c_str());
        // The server may hold runs from elsewhere, so just those with an id from this outbox are
        // counted: 1 of 2, because the other was meant for the silent server.
        size_t found = 0;
        QVERIFY2(line->Query(
                     {},
                     [&](const quill::records::Fields& f) {
                         const std::string& id = f[quill::records::FieldIndex("run_id")].text;
                         found += std::count(sent.begin(), sent.end(), id);
                     },
                     &error),
                 error.c_str());
        QCOMPARE(found, size_t{1});

        // Closing does not wait out a server that would hold the forward for a minute.
        flash(silent + "?connect_timeout=60");
        QVERIFY(dlg->Forwarding());
        // The limit of 20 seconds lies well below the 60 that the connection may take, so a close
        // that waited for the server would be noticed. Application and window are taken down in
        // the order cleanup uses.
        QElapsedTimer closing;
        closing.start();
        app.reset();
        dlg.reset();
        QVERIFY2(closing.elapsed() < 20000, qPrintable(QString::number(closing.elapsed())));
    }

    void exitCodes_data() {
        QTest::addColumn<int>("how");
        QTest::addColumn<int>("code");
        QTest::newRow("Exit button") << 0 << 2;
        QTest::newRow("Escape") << 1 << 2;
        QTest::newRow("Enter outside a button") << 2 << 1;
    }

    // Builds its own application object and leaves Open out, because InitInstance makes the
    // window, runs it and returns after it has been closed.
    void exitCodes() {
        QFETCH(int, how);
        QFETCH(int, code);
        VexlorDlgSeams seams;
        seams.startUp = [this](CAppData& d) {
            d.m_ProgramDir = QFile::encodeName(dir->path() + QLatin1Char('/')).toStdString();
            d.AssignDefaults();
            d.AssignSettingsFile();
        };
        CVexlorApp quillApp(seams);
        // Queued before InitInstance, which blocks; it fires inside the window's own loop, where
        // the window is the active modal one.
        QTimer::singleShot(0, [how] {
            auto* window = qobject_cast<CVexlorDlg*>(QApplication::activeModalWidget());
            QVERIFY(window != nullptr);
            if (how == 0) {
                QTest::mouseClick(quill::res::FindControl<QPushButton>(window, quill::kIdExit),
                                  Qt::LeftButton);
            } else if (how == 1) {
                QTest::keyClick(window, Qt::Key_Escape);
            } else {
                auto* list = quill::res::FindControl<QWidget>(window, quill::kIdStatusList);
                // Enter on a focused button would press that button. In the list it reaches the
                // dialog's own accept, which is what gives 1 in place of 2.
                list->setFocus();
                QTest::keyClick(list, Qt::Key_Return);
            }
        });
        // False says that the window has already run to its end and no further event loop is
        // wanted; the code of its ending is then fetched from ExitInstance.
        QVERIFY(!quillApp.InitInstance());
        QCOMPARE(quillApp.ExitInstance(), code);
    }

    void aboutBoxFromTheContextMenu() {
        Open();
        // The same window is asked twice, before and after a connect, as the dongle's own line can
        // be filled once a dongle has been opened.
        for (bool connected : {false, true}) {
            if (connected) {
                Connect();
            }
            std::unique_ptr<QMenu> menu(dlg->BuildContextMenu(nullptr));
            QVERIFY(!menu->actions().isEmpty());
            QAction* first = menu->actions().first();
            QCOMPARE(first->text(), QStringLiteral("Info about Quillmark..."));
            bool seen = false;
            // Armed before trigger(), which blocks until the about box closes. The fields are read
            // from the live box, and the click on button 1 ends it.
            OnNextModal([&](QWidget* modal) {
                auto* about = qobject_cast<CAboutDlg*>(modal);
                QVERIFY(about != nullptr);
                QCOMPARE(about->windowTitle(), QStringLiteral("Info about Quillmark"));
                auto field = [&](int id) {
                    return quill::res::FindControl<QLineEdit>(about, id)->text();
                };
                QCOMPARE(field(1014), QStringLiteral("Orvel 1.05   Release   2014-04-17"));
                QCOMPARE(field(1017), QStringLiteral("Orvel 1.12   Release   2014-04-17"));
                QCOMPARE(field(1015),
                         connected ? QStringLiteral("Zorva LIN-Combi 2.3") : QString());
                QVERIFY(quill::res::FindControl<QWidget>(about, 1013)->isVisible());
                seen = true;
                QTest::mouseClick(quill::res::FindControl<QPushButton>(about, 1), Qt::LeftButton);
            });
            first->trigger();
            QVERIFY(seen);
        }
    }

    void noticeBoxIsModalWithOneOk() {
        bool seen = false;
        // No main window is open in this test: the box has to work on its own, with the line break
        // kept and the Latin-1 accent turned into the right character.
        OnNextModal([&](QWidget* modal) {
            auto* box = qobject_cast<QMessageBox*>(modal);
            QVERIFY(box != nullptr);
            QCOMPARE(box->windowTitle(), QStringLiteral("Orvel-Kernel"));
            QCOMPARE(box->text(), QStringLiteral("Can\u00B4t read data\n Download aborted."));
            QCOMPARE(box->icon(), QMessageBox::NoIcon);
            QCOMPARE(box->buttons().size(), 1);
            seen = true;
            box->button(QMessageBox::Ok)->click();
        });
        quill::ShowNoticeBox("Orvel-Kernel", "Can\xB4t read data\n Download aborted.");
        QVERIFY(seen);
    }
};

// Runs the private slots with a QApplication, which the widgets need. A slot with the suffix _data
// fills the table for the slot of the same name and is not a test by itself.
QTEST_MAIN(VexlorDlgTest)
#include "vexlor_dlg_test.moc"
