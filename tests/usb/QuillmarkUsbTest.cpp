// Quillmark, offscreen, on the usb backend: Start, Flash and ECU Reset clicked in the window, the
// dongle an FTDI chip emulated at the USB level in this process.
#include "../sequences/HexFiles.h"

#include "Orvel_Core.h"
#include "app/VexlorApp.h"
#include "app/VexlorDlg.h"
#include "config/AppData.h"
#include "platform/Driver.h"
#include "platform/Notice.h"
#include "platform/Pause.h"
#include "resources/DialogBuilder.h"
#include "sequences/Sequences.h"
#include "usbbench/Testbed.h"

#include <QApplication>
#include <QListWidget>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

// Clicks through one session in the window and checks it from both ends: the last status line
// after each click, and the flash, reset count and latency timer inside the emulated chip. It is a
// single slot because each click builds on what the one before left behind. Window, application
// and testbed are members, so a failed check, which returns from the slot at once, still leaves
// them for cleanupTestCase to take down in order.
class QuillmarkUsbTest : public QObject {
    Q_OBJECT

  private:
    // Needs a list with at least one line, since item(-1) is null.
    QString LastLine() {
        auto* list = quill::res::FindControl<QListWidget>(dlg.get(), quill::kIdStatusList);
        return list->item(list->count() - 1)->text();
    }
    // The click is delivered before this returns, and callers read the outcome at once, without
    // waiting.
    void Click(int id) {
        QTest::mouseClick(quill::res::FindControl<QPushButton>(dlg.get(), id), Qt::LeftButton);
    }

    std::unique_ptr<quill::usbbench::Testbed> bed;
    QTemporaryDir dir;
    CAppData data;
    std::unique_ptr<CVexlorDlg> dlg;
    std::unique_ptr<CVexlorApp> app;
    QStringList notices;

  private slots:
    void startFlashAndResetThroughLibftdi() {
        qunsetenv("ORVEL_DONGLE");
        // Stops here if another backend is selected, as the emulated chip would then go untested.
        QCOMPARE(QString::fromLatin1(orvel::platform::SelectedBackendName()),
                 QStringLiteral("usb"));
        bed = std::make_unique<quill::usbbench::Testbed>();
        bed->Add({});
        orvel::platform::InstallDriver(nullptr);
        orvel::platform::SetPauseHook([](uint32_t) {});
        orvel::platform::SetNoticePresenter([this](std::string_view title, std::string_view text) {
            // A string_view need not end in a zero byte, so the sizes go along.
            notices << QString::fromLatin1(title.data(), qsizetype(title.size())) + '|' +
                           QString::fromLatin1(text.data(), qsizetype(text.size()));
        });
        VexlorDlgSeams seams;
        seams.startUp = [this](CAppData& d) {
            d.m_ProgramDir = QFile::encodeName(dir.path() + QLatin1Char('/')).toStdString();
            d.AssignDefaults();
            d.AssignSettingsFile();
            d.LoadSettings();
            // Set last, so neither the defaults nor loaded settings can replace the sample.
            d.m_HexFile = QUILL_SAMPLE_HEX;
        };
        dlg = std::make_unique<CVexlorDlg>(data, seams);
        app = std::make_unique<CVexlorApp>();
        app->SetMainWindow(dlg.get());
        dlg->show();
        QVERIFY(QTest::qWaitForWindowExposed(dlg.get()));

        Click(quill::kIdStart);
        QCOMPARE(LastLine(),
                 QStringLiteral("      Target 003A:4D30:00 (supplier:function:variant)"));
        Click(quill::kIdFlash);
        QCOMPARE(LastLine(), QStringLiteral("  Click >Reset< to reset kernel"));
        {
            // Held only for this block, so it is released before the next click.
            auto lock = bed->Chip(0).Lock();
            QVERIFY(bed->Chip(0).Bench().kernel.Flash() ==
                    quill::test::ExpectedFlash(QUILL_SAMPLE_HEX));
        }
        // Taken between Flash and Reset, and only when the variable names a folder.
        if (const QByteArray shots = qgetenv("QUILL_SCREENSHOT_DIR"); !shots.isEmpty())
            dlg->grab().save(QString::fromLocal8Bit(shots) + "/download-over-usb.png");
        Click(quill::kIdReset);
        QCOMPARE(LastLine(), QStringLiteral("  Press Reset on Hardware before click >Start<"));
        {
            auto lock = bed->Chip(0).Lock();
            // Exactly one for the whole run, so Start and Flash caused none.
            QCOMPARE(bed->Chip(0).Bench().kernel.resets, 1u);
        }
        // The chip starts at 16, so 2 shows the setting reached it.
        QCOMPARE(bed->Chip(0).Latency(), 2);
        QVERIFY2(notices.isEmpty(), qPrintable(notices.join('\n')));
        QCOMPARE(quill::g_Busy, 0);
    }

    void cleanupTestCase() {
        // The application holds a plain pointer to the window, so it goes first; the presenter
        // captures this test and must not outlive it.
        app.reset();
        dlg.reset();
        orvel::platform::SetPauseHook(nullptr);
        orvel::platform::SetNoticePresenter(nullptr);
        bed.reset();
    }
};

int main(int argc, char** argv) {
    // The emulated dongle is visible only through umockdev's preload library.
    quill::usbbench::Testbed::EnterPreloadedProcess(argv);
    // Made before the test object and destroyed after it, because widgets need a living
    // QApplication.
    QApplication application(argc, argv);
    QuillmarkUsbTest test;
    // The number of failed tests becomes the exit code, zero for success.
    return QTest::qExec(&test, argc, argv);
}

#include "QuillmarkUsbTest.moc"
