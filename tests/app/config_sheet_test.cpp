// The configuration sheet and its pages, driven by their controls' ids; the file dialogs and the
// browser are replaced at their seams.
#include "app/ConfigSheet.h"
#include "base/OwnPlace.h"
#include "config/AppData.h"
#include "config/SettingsFile.h"
#include "platform/Notice.h"
#include "resources/FileChooser.h"

#include <QApplication>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <deque>
#include <functional>
#include <optional>

using quill::config::ConfigSeams;

namespace {

// Drives the configuration sheet through its controls and compares the settings, the two files on
// disk and the recorded requests afterwards. Configure queues a script that works on the sheet
// from inside the sheet's own event loop. Seams hands the sheet a chooser that answers from a
// queue and a launcher that records the call and reports success, so scripted runs need neither a
// file dialog nor a browser. init puts data, recorders and files back before each test, and
// cleanup fails a test during which a notice came up.
class ScriptedChooser : public quill::res::FileChooser {
  public:
    std::optional<QString> ChooseOpenFile(QWidget*,
                                          const quill::res::OpenFileRequest& request) override {
        requests.push_back(request);
        // A request with no answer left reads as a cancelled dialog, just as a queued nullopt
        // does, so a test that forgets its answer sees unchanged settings and not a crash.
        if (answers.empty())
            return std::nullopt;
        std::optional<QString> answer = answers.front();
        answers.pop_front();
        return answer;
    }
    std::optional<QString> ChooseSaveFile(QWidget* parent,
                                          const quill::res::OpenFileRequest& request) override {
        return ChooseOpenFile(parent, request); // the sheet saves nothing; same script
    }
    std::deque<std::optional<QString>> answers;
    std::vector<quill::res::OpenFileRequest> requests;
};

// One recorded launcher call. The arguments stay a list so that a path with blanks can be checked
// to arrive as a single argument.
struct Launch {
    QString program;
    QStringList arguments;
};

// A file that cannot be opened reads as empty, so a comparison of contents does not tell a missing
// file from an empty one.
QByteArray ReadAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// make_tuple copies each value, so a snapshot taken before the sheet opens stays as it was while
// m_Data is edited. A setting left out of this list can change without the comparisons noticing;
// the pending values are not part of it.
auto Settings(const CAppData& d) {
    return std::make_tuple(d.m_BrowserPath, d.m_HelpPath, d.m_AutoClear, d.m_ColorList, d.m_HexFile,
                           d.m_MassErase, d.m_SpareFlag, d.m_Program, d.m_Verify, d.m_Protect,
                           d.m_ProtectionValue, d.m_RunCommand, d.m_ChecksumMode, d.m_UserNad,
                           d.m_LastPage, d.m_ProtectionKey);
}

// Looks below one page because ids repeat between pages: 1023 is a Browse button on General and a
// radio button on CS. The result is null when the page has no child of that type and id, and the
// callers use it unchecked.
template <class T> T* Find(QWidget& page, int id) {
    return page.findChild<T*>(quill::res::ControlObjectName(id));
}

} // namespace

class ConfigSheetTest : public QObject {
    Q_OBJECT

  private:
    QTemporaryDir m_Dir;
    CAppData m_Data;
    ScriptedChooser m_Chooser;
    std::vector<Launch> m_Launches;
    std::vector<std::string> m_Notices;

    // The seams hold the address of m_Chooser and capture this, so they may not outlive the test
    // object. init resets the chooser by assignment, which keeps that address good.
    ConfigSeams Seams() {
        ConfigSeams seams;
        seams.fileChooser = &m_Chooser;
        seams.launcher = [this](const QString& program, const QStringList& arguments) {
            m_Launches.push_back({program, arguments});
            return true;
        };
        return seams;
    }
    QString SettingsPath() const { return m_Dir.filePath(QStringLiteral("Quillmark.ini")); }
    QString ListingPath() const { return m_Dir.filePath(QStringLiteral("QuillIni.txt")); }

    // Runs the whole edit cycle; `script` works on the open sheet and ends it.
    void Configure(const std::function<void(CPConfig&)>& script) {
        // OpenConfiguration blocks until the sheet ends, so the script has to be queued
        // beforehand; the timer fires once the sheet's event loop runs. ran then tells a sheet
        // that never came up from one whose script was carried out.
        bool ran = false;
        QTimer::singleShot(0, this, [&] {
            auto* sheet = qobject_cast<CPConfig*>(QApplication::activeModalWidget());
            if (sheet == nullptr)
                return; // exec would hang; the QVERIFY below reports it
            script(*sheet);
            ran = true;
            // A check that fails inside the script returns from it before the sheet is ended.
            // Rejecting the sheet here lets the modal loop finish, so the failure is reported and
            // the run does not hang.
            if (sheet->isVisible())
                sheet->reject();
        });
        quill::config::OpenConfiguration(m_Data, nullptr, Seams());
        QVERIFY(ran);
    }

  private slots:
    void init() {
        QVERIFY(m_Dir.isValid());
        m_Data = CAppData();
        m_Data.m_ProgramDir = QFile::encodeName(m_Dir.path()).toStdString() + "/";
        m_Data.AssignVersion();
        m_Data.AssignDefaults();
        m_Data.AssignSettingsFile();
        m_Chooser = ScriptedChooser();
        m_Launches.clear();
        m_Notices.clear();
        orvel::platform::SetNoticePresenter(
            [this](std::string_view, std::string_view text) { m_Notices.emplace_back(text); });
        // The temporary folder is a member and lasts for the whole run, so files written by the
        // test before must go, or the checks for a missing file would find them.
        QFile::remove(SettingsPath());
        QFile::remove(ListingPath());
    }

    // The presenter captures this and is taken out first. The count then holds for each test: a
    // notice fails it even if the test itself never looked for one.
    void cleanup() {
        orvel::platform::SetNoticePresenter(nullptr);
        QCOMPARE(m_Notices.size(), size_t{0});
    }

    void sheetHasItsPagesAndButtons() {
        // The sheet is built directly here, without OpenConfiguration, so that it can be examined
        // with no modal loop running; the pending values therefore have to be filled by hand
        // first.
        m_Data.FillPending();
        CPConfig sheet(m_Data, Seams());
        sheet.show();
        QCOMPARE(sheet.windowTitle(), QStringLiteral("Configure"));
        QCOMPARE(sheet.Tabs()->count(), 2);
        QCOMPARE(sheet.Tabs()->tabText(0), QStringLiteral("General"));
        QCOMPARE(sheet.Tabs()->tabText(1), QStringLiteral("CS"));
        QCOMPARE(sheet.Tabs()->currentIndex(), 0);
        // OK and Cancel; Help exists but is hidden; no Apply.
        QCOMPARE(sheet.findChild<QDialogButtonBox*>()->buttons().size(), 3);
        QVERIFY(sheet.HelpButton()->isHidden());
        QCOMPARE(sheet.HelpButton()->property("controlId").toInt(), 9);
        QVERIFY(sheet.OkButton()->isVisible());
        QVERIFY(sheet.CancelButton()->isVisible());

        CConfig_Report& general = sheet.GeneralPage();
        QCOMPARE(Find<QCheckBox>(general, 1015)->text(), QStringLiteral("Autoclear"));
        QCOMPARE(Find<QCheckBox>(general, 1016)->text(), QStringLiteral("Color Report"));
        QVERIFY(Find<QLineEdit>(general, 1017));
        QVERIFY(Find<QLineEdit>(general, 1018));
        QCOMPARE(Find<QPushButton>(general, 1022)->text(), QStringLiteral("Browse.."));
        QCOMPARE(Find<QPushButton>(general, 1023)->text(), QStringLiteral("Browse.."));
        // The page shows the live settings.
        QCOMPARE(Find<QLineEdit>(general, 1017)->text(),
                 QString::fromStdString(quill::base::SystemOpener()));
        // The default help folder is the program folder without the closing slash that init put on
        // m_ProgramDir.
        QCOMPARE(Find<QLineEdit>(general, 1018)->text(), m_Dir.path());
        QVERIFY(Find<QCheckBox>(general, 1015)->isChecked());

        // The CS page is set up only when its tab is first shown.
        CConfig_CRC_C& cs = sheet.ChecksumPage();
        QVERIFY(!cs.Initialised());
        sheet.Tabs()->setCurrentIndex(1);
        QVERIFY(cs.Initialised());
        QCOMPARE(Find<QRadioButton>(cs, 1023)->text(), QStringLiteral("&Calculated Checksum"));
        QCOMPARE(Find<QRadioButton>(cs, 1024)->text(), QStringLiteral("for Code &Development"));
        QCOMPARE(Find<QRadioButton>(cs, 1025)->text(), QStringLiteral("&File-Value"));
        QVERIFY(Find<QRadioButton>(cs, 1025)->isChecked()); // mode 2 by default
        // isHidden asks for the control's own hidden state, which is true whether or not its tab
        // is in front. isVisible for 1032 below needs the CS tab to be current, as it is by now.
        for (int hidden : {1026, 1027, 1030, 1031})
            QVERIFY2(cs.Control(hidden)->isHidden(), qPrintable(QString::number(hidden)));
        QVERIFY(cs.Control(1032)->isVisible());
        // The hidden run-command group still holds the setting: 1 is "Run from 0x0".
        QVERIFY(Find<QRadioButton>(cs, 1027)->isChecked());
    }

    void endingWithoutOkChangesNothing_data() {
        QTest::addColumn<int>("ending");
        QTest::newRow("Cancel") << 0;
        QTest::newRow("Escape") << 1;
        QTest::newRow("close box") << 2;
    }
    void endingWithoutOkChangesNothing() {
        QFETCH(int, ending);
        // Puts a settings file on disk to compare with, as init removed it. The listing is removed
        // after this save, so that finding it at the end would prove a second one.
        m_Data.SaveSettings();
        const QByteArray settingsFile = ReadAll(SettingsPath());
        QFile::remove(ListingPath());
        const auto before = Settings(m_Data);
        m_Chooser.answers = {QStringLiteral("/opt/other/browser")};

        Configure([&](CPConfig& sheet) {
            CConfig_Report& general = sheet.GeneralPage();
            Find<QCheckBox>(general, 1015)->click();
            Find<QCheckBox>(general, 1016)->click();
            Find<QPushButton>(general, 1022)->click();
            QTest::keyClicks(Find<QLineEdit>(general, 1018), QStringLiteral("/typed"));
            sheet.Tabs()->setCurrentIndex(1);
            Find<QRadioButton>(sheet.ChecksumPage(), 1024)->click();
            if (ending == 0)
                sheet.CancelButton()->click();
            else if (ending == 1)
                QTest::keyClick(&sheet, Qt::Key_Escape);
            else
                sheet.close();
        });
        QVERIFY(Settings(m_Data) == before);
        QCOMPARE(ReadAll(SettingsPath()), settingsFile);
        QVERIFY(!QFile::exists(ListingPath()));
    }

    void okWithoutChangeWritesBothFiles() {
        const auto before = Settings(m_Data);
        Configure([](CPConfig& sheet) { sheet.OkButton()->click(); });
        QVERIFY(Settings(m_Data) == before);
        // The expected bytes come from EncodeSettings on the live data, so this shows that the
        // file holds the current settings in full, not that the format itself is right.
        const std::vector<std::uint8_t> expected = quill::config::EncodeSettings(m_Data);
        QCOMPARE(ReadAll(SettingsPath()), QByteArray(reinterpret_cast<const char*>(expected.data()),
                                                     static_cast<qsizetype>(expected.size())));
        QVERIFY(QFile::exists(ListingPath()));
    }

    // Buttons 1023, 1024 and 1025 stand for modes 0, 1 and 2. In the last row mode 1 starts with
    // 1024 checked, the click on 1025 makes it 2, and the click on box 1015 turns the last page
    // from 1 back to 0. Mode 7 matches no button and is kept until one is clicked. lastPage is not
    // used in rows without clicks.
    void checksumChoice_data() {
        QTest::addColumn<int>("stored");
        QTest::addColumn<bool>("visitCs");
        QTest::addColumn<QList<int>>("clicks");
        QTest::addColumn<int>("checkedAtStart"); // control id, 0: none
        QTest::addColumn<int>("expected");
        QTest::addColumn<int>("lastPage");
        QTest::newRow("CS never visited") << 1 << false << QList<int>{} << 0 << 1 << 0;
        QTest::newRow("stored 7 shows nothing") << 7 << true << QList<int>{} << 0 << 7 << 0;
        QTest::newRow("stored 7 then File-Value") << 7 << true << QList<int>{1025} << 0 << 2 << 1;
        QTest::newRow("Development then Calculated")
            << 2 << true << QList<int>{1024, 1023} << 1025 << 0 << 1;
        QTest::newRow("Development") << 0 << true << QList<int>{1024} << 1023 << 1 << 1;
        QTest::newRow("General click after CS")
            << 1 << true << QList<int>{1025, 1015} << 1024 << 2 << 0;
    }
    void checksumChoice() {
        QFETCH(int, stored);
        QFETCH(bool, visitCs);
        QFETCH(QList<int>, clicks);
        QFETCH(int, checkedAtStart);
        QFETCH(int, expected);
        QFETCH(int, lastPage);
        m_Data.m_ChecksumMode = stored;
        // 5 names neither page, so it shows whether the last page was written at all. Showing the
        // CS tab does not count as a change: with no clicks the 5 survives OK.
        m_Data.m_LastPage = 5;

        Configure([&](CPConfig& sheet) {
            if (visitCs) {
                sheet.Tabs()->setCurrentIndex(1);
                for (int id : {1023, 1024, 1025})
                    QCOMPARE(Find<QRadioButton>(sheet.ChecksumPage(), id)->isChecked(),
                             id == checkedAtStart);
            }
            for (int id : clicks) {
                // Box 1015 is on the General page, which may be behind the CS tab at this point;
                // click() works on a control that is not showing.
                if (id == 1015)
                    Find<QCheckBox>(sheet.GeneralPage(), id)->click();
                else
                    Find<QRadioButton>(sheet.ChecksumPage(), id)->click();
            }
            sheet.OkButton()->click();
        });
        QCOMPARE(m_Data.m_ChecksumMode, expected);
        QCOMPARE(m_Data.m_LastPage, clicks.isEmpty() ? 5 : lastPage);
    }

    // folder and name are the current path split after its last slash; a bare name such as firefox
    // gives an empty folder. An empty chosen stands for a cancelled dialog, after which the path
    // must be the old one.
    void browseForBrowser_data() {
        QTest::addColumn<QString>("current");
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("name");
        QTest::addColumn<std::optional<QString>>("chosen");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("chosen") << "/usr/bin/xdg-open"
                                << "/usr/bin/"
                                << "xdg-open" << std::optional<QString>("/opt/tools/browser/browse")
                                << QByteArray("/opt/tools/browser/browse");
        QTest::newRow("bare name") << "firefox"
                                   << ""
                                   << "firefox" << std::optional<QString>("/usr/bin/firefox")
                                   << QByteArray("/usr/bin/firefox");
        QTest::newRow("cancelled")
            << "/usr/bin/xdg-open"
            << "/usr/bin/"
            << "xdg-open" << std::optional<QString>() << QByteArray("/usr/bin/xdg-open");
        // The two bytes C3 B6 are one letter in UTF-8, and the setting must hold the same bytes.
        QTest::newRow("non-ASCII")
            << "/usr/bin/xdg-open"
            << "/usr/bin/"
            << "xdg-open" << std::optional<QString>(QString::fromUtf8("/opt/br\xC3\xB6wser"))
            << QByteArray("/opt/br\xC3\xB6wser");
    }
    void browseForBrowser() {
        QFETCH(QString, current);
        QFETCH(QString, folder);
        QFETCH(QString, name);
        QFETCH(std::optional<QString>, chosen);
        QFETCH(QByteArray, expected);
        m_Data.m_BrowserPath = current.toStdString();
        // Starts on page 1 so that the change to 0 can be seen. The click on Browse moves the
        // pending value at once, while the live one follows with OK.
        m_Data.m_LastPage = 1;
        m_Chooser.answers = {chosen};

        Configure([&](CPConfig& sheet) {
            Find<QPushButton>(sheet.GeneralPage(), 1022)->click();
            QCOMPARE(Find<QLineEdit>(sheet.GeneralPage(), 1017)->text(),
                     chosen ? *chosen : current);
            QCOMPARE(m_Data.m_PendingLastPage, 0);
            sheet.OkButton()->click();
        });
        QCOMPARE(m_Chooser.requests.size(), size_t{1});
        const quill::res::OpenFileRequest& request = m_Chooser.requests.front();
        QCOMPARE(request.title, QStringLiteral("Select Browser"));
        QCOMPARE(request.directory, folder);
        QCOMPARE(request.initialName, name);
        QCOMPARE(request.filter, QStringLiteral("All Files (*);;*.exe  (*.exe)"));
        QCOMPARE(QByteArray::fromStdString(m_Data.m_BrowserPath), expected);
        QCOMPARE(m_Data.m_LastPage, 0);
    }

    void browseForHelpFolder_data() {
        QTest::addColumn<std::optional<QString>>("chosen");
        QTest::addColumn<QString>("expected");
        QTest::newRow("file in a folder")
            << std::optional<QString>("/home/op/docs/manual.html") << "/home/op/docs";
        QTest::newRow("file at the root") << std::optional<QString>("/QL_P.html") << "";
        QTest::newRow("cancelled") << std::optional<QString>() << "/srv/help";
    }
    void browseForHelpFolder() {
        QFETCH(std::optional<QString>, chosen);
        QFETCH(QString, expected);
        m_Data.m_HelpPath = "/srv/help";
        m_Chooser.answers = {chosen};

        Configure([&](CPConfig& sheet) {
            Find<QPushButton>(sheet.GeneralPage(), 1023)->click();
            QCOMPARE(Find<QLineEdit>(sheet.GeneralPage(), 1018)->text(), expected);
            sheet.OkButton()->click();
        });
        // at() throws if the sheet never asked for a file, where front() on an empty vector would
        // be undefined.
        const quill::res::OpenFileRequest& request = m_Chooser.requests.at(0);
        QCOMPARE(request.title, QStringLiteral("Select Help File"));
        QCOMPARE(request.initialName, QStringLiteral("QL_P.html"));
        QCOMPARE(request.directory, QStringLiteral("/srv/help"));
        QVERIFY(request.filter.startsWith(QStringLiteral("*.html")));
        QCOMPARE(QString::fromStdString(m_Data.m_HelpPath), expected);
    }

    void typedPathsAreTakenOverOnOk() {
        Configure([](CPConfig& sheet) {
            QLineEdit* browser = Find<QLineEdit>(sheet.GeneralPage(), 1017);
            QLineEdit* help = Find<QLineEdit>(sheet.GeneralPage(), 1018);
            // keyClicks inserts into the text that is there, so the default paths have to be
            // cleared first.
            browser->clear();
            help->clear();
            QTest::keyClicks(browser, QStringLiteral("/usr/bin/firefox"));
            QTest::keyClicks(help, QStringLiteral("/opt/help files"));
            sheet.OkButton()->click();
        });
        QCOMPARE(m_Data.m_BrowserPath, std::string("/usr/bin/firefox"));
        QCOMPARE(m_Data.m_HelpPath, std::string("/opt/help files"));
        QCOMPARE(m_Data.m_LastPage, 0);
    }

    // A stored 2 is the half-checked state although Qt::PartiallyChecked has the value 1, so the
    // states cannot be cast one to the other. A 5 shows as unchecked. OK without a click must
    // leave both numbers alone, and one click on either box makes it 1.
    void checkBoxesShowOddValuesAndKeepThem() {
        m_Data.m_AutoClear = 5;
        m_Data.m_ColorList = 2;
        Configure([](CPConfig& sheet) {
            QCOMPARE(Find<QCheckBox>(sheet.GeneralPage(), 1015)->checkState(), Qt::Unchecked);
            QCOMPARE(Find<QCheckBox>(sheet.GeneralPage(), 1016)->checkState(),
                     Qt::PartiallyChecked);
            sheet.OkButton()->click();
        });
        QCOMPARE(m_Data.m_AutoClear, 5);
        QCOMPARE(m_Data.m_ColorList, 2);

        Configure([](CPConfig& sheet) {
            Find<QCheckBox>(sheet.GeneralPage(), 1015)->click();
            Find<QCheckBox>(sheet.GeneralPage(), 1016)->click();
            sheet.OkButton()->click();
        });
        QCOMPARE(m_Data.m_AutoClear, 1);
        QCOMPARE(m_Data.m_ColorList, 1);
    }

    void helpKeyStartsTheLiveBrowser_data() {
        QTest::addColumn<QByteArray>("helpPath");
        QTest::addColumn<QString>("argument");
        QTest::newRow("empty help path") << QByteArray("") << "/QL_P.html";
        QTest::newRow("folder with blanks")
            << QByteArray("/opt/my help") << "/opt/my help/QL_P.html";
    }
    void helpKeyStartsTheLiveBrowser() {
        QFETCH(QByteArray, helpPath);
        QFETCH(QString, argument);
        m_Data.m_HelpPath = helpPath.toStdString();
        m_Chooser.answers = {QStringLiteral("/opt/new/browser")};

        Configure([&](CPConfig& sheet) {
            // A new browser chosen but not yet confirmed: F1 still starts the live one.
            Find<QPushButton>(sheet.GeneralPage(), 1022)->click();
            // With no child in focus focusWidget() is null, and the key then goes to the sheet
            // itself.
            QWidget* target = sheet.focusWidget() != nullptr ? sheet.focusWidget() : &sheet;
            QTest::keyClick(target, Qt::Key_F1);
            QCOMPARE(m_Launches.size(), size_t{1});
            QCOMPARE(m_Launches[0].program, QString::fromStdString(quill::base::SystemOpener()));
            QCOMPARE(m_Launches[0].arguments, QStringList{QDir::toNativeSeparators(argument)});
            sheet.reject();
        });
    }

    void helpKeyOfAnotherWindow() {
        QWidget window;
        quill::config::InstallHelpKey(&window, m_Data, Seams().launcher);
        window.show();
        window.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        QTest::keyClick(&window, Qt::Key_F1);
        QCOMPARE(m_Launches.size(), size_t{1});
        QCOMPARE(m_Launches[0].arguments, QStringList{QDir::toNativeSeparators(
                                              m_Dir.path() + QStringLiteral("/QL_P.html"))});
    }

    // A browser that cannot start leaves a box naming it and the help file, not silence.
    void helpKeyWithoutBrowserSaysWhy() {
        m_Data.m_BrowserPath = m_Dir.filePath(QStringLiteral("no-such-browser")).toStdString();
        QWidget window;
        // The launcher is left at its default here, so the start is really tried, with a path in
        // the temporary folder where no program lies.
        quill::config::InstallHelpKey(&window, m_Data);
        window.show();
        window.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        QString text;
        // The box blocks inside keyClick, so the code that reads and closes it is queued before
        // the key. If no box is up, text stays empty and both checks below fail.
        QTimer::singleShot(0, this, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (box == nullptr)
                return;
            text = box->text();
            box->accept();
        });
        QTest::keyClick(&window, Qt::Key_F1);
        QVERIFY2(text.contains(m_Dir.filePath(QStringLiteral("no-such-browser"))),
                 qPrintable(text));
        QVERIFY2(
            text.contains(QDir::toNativeSeparators(m_Dir.path() + QStringLiteral("/QL_P.html"))),
            qPrintable(text));
    }

    // With QUILL_SCREENSHOT_DIR set (and a real display), pictures of both pages.
    void screenshots() {
        const QByteArray dir = qgetenv("QUILL_SCREENSHOT_DIR");
        if (dir.isEmpty())
            QSKIP("QUILL_SCREENSHOT_DIR not set");
        m_Data.m_ChecksumMode = 0;
        Configure([&](CPConfig& sheet) {
            for (int page : {0, 1}) {
                sheet.Tabs()->setCurrentIndex(page);
                // The picture is cut out of the screen with the window's frame, so the sheet must
                // be in front, and the wait gives the window system time to draw the page just
                // switched to.
                sheet.activateWindow();
                QTest::qWait(300);
                const QRect frame = sheet.frameGeometry();
                const QPixmap shot = sheet.screen()->grabWindow(0, frame.x(), frame.y(),
                                                                frame.width(), frame.height());
                QVERIFY(shot.save(QString::fromLocal8Bit(dir) +
                                  QStringLiteral("/config_page%1.png").arg(page)));
            }
            sheet.reject();
        });
    }
};

// The generated moc source is included at the end because the Q_OBJECT class is declared in this
// source and not in a header.
QTEST_MAIN(ConfigSheetTest)
#include "config_sheet_test.moc"
