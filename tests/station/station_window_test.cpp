// The station window without a dongle, offscreen: it says so, offers no Start, refuses a scan
// with the reason, keeps the operator's name in its settings and shows the target the runs
// expect.
#include "station/StationWindow.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

using quill::station::StationSetup;
using quill::station::StationWindow;

// Drives the real window through its child widgets, found by object name, so those names are a
// contract between window and test. The first window is typed into and destroyed, then its
// settings file is read directly and through a second window. It needs a machine on which the
// station finds no dongle.
class StationWindowTest : public QObject {
    Q_OBJECT
  private slots:
    void withoutADongleItSaysSoAndKeepsTheOperator();
};

void StationWindowTest::withoutADongleItSaysSoAndKeepsTheOperator() {
    // Declared before both windows, so the folder and its settings file outlast them.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    StationSetup setup;
    std::string error;
    bool help = false;
    QVERIFY(
        quill::station::ParseStationArguments({QUILL_SAMPLE_HEX}, &setup.options, &error, &help));
    setup.settingsIni = dir.filePath(QStringLiteral("station.ini")).toStdString();
    {
        // The window lives in its own block: it must be gone before the file is read, so the name
        // is checked as stored, not as held in memory.
        StationWindow window(setup);
        window.show();
        QCOMPARE(window.windowTitle(), QStringLiteral("Quillmark Station"));
        auto* message = window.findChild<QLabel*>(QStringLiteral("message"));
        QVERIFY(message != nullptr);
        QVERIFY2(message->text().startsWith(QStringLiteral("No dongle found")),
                 qPrintable(message->text()));
        QVERIFY(window.findChild<QWidget*>(QStringLiteral("slot-1")) == nullptr);
        QVERIFY(!window.findChild<QPushButton*>(QStringLiteral("start"))->isEnabled());
        auto* firmware = window.findChild<QLabel*>(QStringLiteral("firmware"));
        // The digest follows the sample's content, so a change to sample.hex needs new digits
        // here.
        QVERIFY2(firmware->text().contains(QStringLiteral("sample.hex")) &&
                     firmware->text().contains(QStringLiteral("Intel HEX")) &&
                     firmware->text().contains(QStringLiteral("SHA-256 0423b2fea4ee")),
                 qPrintable(firmware->text()));

        auto* scan = window.findChild<QLineEdit*>(QStringLiteral("scan"));
        QTest::keyClicks(scan, QStringLiteral("U1"));
        QTest::keyClick(scan, Qt::Key_Return);
        QCOMPARE(message->text(), QStringLiteral("no dongle: plug one in"));
        // The field is emptied after a refusal too, or the next scan would be appended to U1.
        QVERIFY(scan->text().isEmpty());

        auto* name = window.findChild<QLineEdit*>(QStringLiteral("operator"));
        name->setFocus();
        QTest::keyClicks(name, QStringLiteral("Anna Berg"));
        QTest::keyClick(name, Qt::Key_Return);
    }
    QSettings kept(dir.filePath(QStringLiteral("station.ini")), QSettings::IniFormat);
    QCOMPARE(kept.value(QStringLiteral("operator")).toString(), QStringLiteral("Anna Berg"));
    // The target the runs take from the environment is the one the firmware line shows.
    qputenv("QUILL_EXPECT_TARGET", "003A:4D30");
    StationWindow again(setup);
    // Already unset before the label is checked, so the window must take the target during
    // construction.
    qunsetenv("QUILL_EXPECT_TARGET");
    QCOMPARE(again.findChild<QLineEdit*>(QStringLiteral("operator"))->text(),
             QStringLiteral("Anna Berg"));
    const QString line = again.findChild<QLabel*>(QStringLiteral("firmware"))->text();
    QVERIFY2(line.contains(QStringLiteral("target 003A:4D30")), qPrintable(line));
}

// Supplies main with the application object that widgets need. The moc include after it is
// required because the Q_OBJECT class is defined in a source file.
QTEST_MAIN(StationWindowTest)
#include "station_window_test.moc"
