// The download sequences driven headless against the simulated bench.
#include "HexFiles.h"
#include "RecordingView.h"

#include "Orvel_Core.h"
#include "config/AppData.h"
#include "platform/Driver.h"
#include "platform/Gate.h"
#include "platform/Notice.h"
#include "platform/Pause.h"
#include "sequences/Sequences.h"
#include "sim/SimBench.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>

namespace quill::test {
namespace {

namespace fs = std::filesystem;
using orvel::sim::Exchange;
using orvel::sim::ExchangeKind;
using orvel::sim::Fault;
using orvel::sim::RefuseAt;

// Closing line of the failed and aborted downloads and of a reset. The tests share this one copy,
// so a change of its wording in the sequences is followed here once.
constexpr const char* kPressReset = "  Press Reset on Hardware before click >Start<";

// Common ground of the sequence tests. The simulated dongle takes the place of the platform
// driver, pauses and notices go to hooks, and the recording view stands in for the window. A test
// sets up the bench or the record, runs a sequence through seq, then compares the recorded lines,
// buttons and progress with the bench's own state. The hooks are process-wide and point into this
// object, so TearDown has to take them out again.
class SequenceTest : public ::testing::Test {
  public:
    void SetUp() override {
        // The process id keeps test programs running side by side apart, the test name keeps tests
        // apart. A parameterised test has a slash in its name, as in Name/0, which makes two
        // levels of directory; hence create_directories.
        dir = fs::temp_directory_path() /
              ("quill_seq_" + std::to_string(::getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir);
        // This has to come before ResetLibrary, whose OpenDongle and InitLinKernel calls already
        // need the simulated dongle behind the driver interface.
        orvel::platform::InstallDriver(&bench.dongle);
        // Pauses are booked on the simulated clock in microseconds: 5 ms add 5000. The value is
        // widened before the multiplication, since in 32 bits the product would wrap from 4294968
        // ms on.
        orvel::platform::SetPauseHook(
            [this](uint32_t ms) { bench.dongle.Clock().pauseMicros += uint64_t{ms} * 1000; });
        // Title and text are copied into one string, joined by a bar, because the views need not
        // stay valid after the call. A test then compares a whole notice at once, as in
        // "Orvel-Kernel|File not exist" and the path.
        orvel::platform::SetNoticePresenter([this](std::string_view title, std::string_view text) {
            notices.push_back(std::string(title) + "|" + std::string(text));
        });
        ResetLibrary();
        data.AssignVersion();
        data.m_ProgramDir = dir.string() + "/";
        data.AssignDefaults();
        data.AssignSettingsFile();
        data.m_HexFile = QUILL_SAMPLE_HEX;
        // The busy state is global and outlives a test that failed halfway. It is cleared before
        // the new sequences object exists, so that object does not start out busy.
        ResetBusyState();
        seq = std::make_unique<DownloadSequences>(view, data);
    }

    // Checks what must hold after any sequence, however it ended: busy off and no button states
    // still saved. As this runs after each test of the fixture, a new early return in a sequence
    // that forgets to leave the busy state shows up here without a test of its own.
    void TearDown() override {
        EXPECT_EQ(g_Busy, 0) << "a sequence left the busy state on";
        EXPECT_EQ(seq->SavedButtonCount(), 0);
        // The sequences go first, while the driver, the hooks, the view and the record they work
        // with are still in place.
        seq.reset();
        orvel::platform::InstallDriver(nullptr);
        orvel::platform::SetPauseHook(nullptr);
        orvel::platform::SetNoticePresenter(nullptr);
        std::error_code ignored;
        // The overload with an error code does not throw, so a directory that can't be removed
        // does not fail the test.
        fs::remove_all(dir, ignored);
    }

    // The library keeps its node address and chip variant from call to call (Assign NAD names
    // the node by the variant found last); every test starts from the state after loading.
    void ResetLibrary() {
        char text[256];
        uint8_t length = 0;
        char variant = 0;
        // Callbacks are taken out before the first call: at this point the test has no sequences
        // object yet, so the library must have nothing to call back into.
        SetCallbacks(nullptr, nullptr, nullptr);
        ASSERT_EQ(OpenDongle(text, &length), 0);
        ASSERT_EQ(InitLinKernel(text, &length, &variant), 0);
        // Several tests expect the line for K30 without setting a variant. They rest on the bench
        // starting out as variant '0', which is checked here.
        ASSERT_EQ(variant, '0');
        // The open and init calls above have already used the dongle. Dropping their traffic lets
        // a test count from zero, as the offline reset does when it expects no writes at all.
        bench.dongle.ResetCounters();
    }

    // Starting point for tests of what follows a connection. A failed ASSERT leaves just this
    // helper, not the calling test, so a failure reported here explains the ones that may follow
    // it.
    void Connect() {
        seq->ConnectTarget();
        ASSERT_EQ(data.m_Online, 1) << Dump();
    }

    // Puts a file into the test's own directory, which TearDown removes with its contents, and
    // returns the full path, ready for m_HexFile.
    std::string Write(const std::string& name, const std::string& text) {
        const std::string path = (dir / name).string();
        WriteText(path, text);
        return path;
    }

    // Renders the recorded lines with the number of their kind in front. The tests stream it into
    // their checks, so a failure shows the whole dialogue and not just the line that differed.
    std::string Dump() const {
        std::string out;
        for (const Line& line : view.lines) {
            out += "[" + std::to_string(static_cast<int>(line.kind)) + "] " + line.text + "\n";
        }
        return out;
    }

    bool Enabled(int id) const { return view.buttons.at(id).enabled; }

    fs::path dir;
    orvel::sim::SimBench bench;
    RecordingView view;
    CAppData data;
    // Declared after the view and the record it is built on. Members are destroyed in reverse
    // order, so even without the reset in TearDown it would go before them.
    std::unique_ptr<DownloadSequences> seq;
    std::vector<std::string> notices;
};

// ---- connection ----

struct VariantCase {
    char variant;
    const char* line;
};

// Runs the connection once per chip variant; the parameter holds the variant the bench reports and
// the line the user should see for it.
class ConnectVariantTest : public SequenceTest,
                           public ::testing::WithParamInterface<VariantCase> {};

TEST_P(ConnectVariantTest, ConnectsAndReportsTheVariant) {
    // Set after SetUp, where the library has already found variant '0'. For K31 and K32 the
    // connection must therefore find the new variant and not keep the one from before.
    bench.kernel.variant = GetParam().variant;
    seq->ConnectTarget();

    const std::vector<Line> expected{{"  Building up connection...", LineKind::Plain},
                                     {GetParam().line, LineKind::Success}};
    EXPECT_EQ(view.lines, expected) << Dump();
    EXPECT_EQ(data.m_Online, 1);
    EXPECT_EQ(data.m_Communication, 1);
    // The limit is 0x20000, or 131072 bytes: 64 pages of 2048 bytes. The range check of a later
    // download measures the file against this value, which is 0 until a connection has set it.
    EXPECT_EQ(data.m_FlashLimit, 0x20000u);
    EXPECT_EQ(data.m_CpuLetter, GetParam().variant);
    EXPECT_EQ(data.m_DongleIdentValid, 1);
    EXPECT_EQ(data.m_DongleIdent.size(), 30u);
    EXPECT_EQ(data.m_DongleIdent.substr(0, 19), "Zorva LIN-Combi 2.3");
    for (int id :
         {kIdConfigure, kIdStart, kIdFlash, kIdReset, kIdReadIdentifier, kIdBrowse, kIdExit}) {
        EXPECT_TRUE(Enabled(id)) << id;
    }
    // While a sequence runs, this button carries the abort label. The start label shows that the
    // busy state was left and the old face put back.
    EXPECT_EQ(view.buttons[kIdStart].text, FaceOf(kIdStart).startLabel);
    EXPECT_EQ(view.summary[4], " Mode: online");
    EXPECT_EQ(view.summary[3], " Communication: USB");
    // The CPU pane carries the variant and byte 25 of the dongle identification.
    EXPECT_EQ(view.summary[6], std::string(" Zorva K3") + GetParam().variant + "  V:23");
    EXPECT_TRUE(notices.empty());
}

INSTANTIATE_TEST_SUITE_P(Variants, ConnectVariantTest,
                         ::testing::Values(VariantCase{'0', "     Connected to Zorva K30"},
                                           VariantCase{'1', "     Connected to Zorva K31"},
                                           VariantCase{'2', "     Connected to Zorva K32"}));

// The library confirms only the variants it asked for, so an unknown one is checked here.
TEST(ConnectedLine, EveryVariant) {
    EXPECT_EQ(ConnectedLine('0'), "     Connected to Zorva K30");
    EXPECT_EQ(ConnectedLine('1'), "     Connected to Zorva K31");
    EXPECT_EQ(ConnectedLine('2'), "     Connected to Zorva K32");
    EXPECT_EQ(ConnectedLine('7'), "     Connected to unknown");
    // Where char is signed this value is negative. It has to end up as unknown as well, so the
    // choice must not use the character as an unchecked index.
    EXPECT_EQ(ConnectedLine('\xFF'), "     Connected to unknown");
}

TEST_F(SequenceTest, StartWithoutDongleStaysOffline) {
    // Unplugged here and not earlier, because SetUp itself needs an attached dongle to bring the
    // library into its starting state.
    bench.dongle.Unplug();
    seq->ConnectTarget();

    ASSERT_EQ(view.lines.size(), 3u) << Dump();
    EXPECT_EQ(view.lines[0], (Line{"  Building up connection...", LineKind::Plain}));
    EXPECT_EQ(view.lines[1].kind, LineKind::Error);
    // The hex escape ends at the t, which is no hex digit, so the text holds the single byte B4
    // where an apostrophe would stand. It is one byte and not a UTF-8 sequence, and the comparison
    // is by bytes.
    EXPECT_EQ(view.lines[1].text, "      Can\xB4t find USB-Dongle, please check");
    EXPECT_EQ(view.lines[2], (Line{"      No USB-Dongle attached: plug it in", LineKind::Plain}));
    EXPECT_EQ(data.m_Online, 0);
    EXPECT_EQ(view.summary[4], " Mode: offline");
    // A failure at the dongle repaints the summary once. A failure further on, at the user NAD,
    // does not, as FailedAssignmentStopsWithoutTouchingTheConnection checks.
    EXPECT_EQ(view.summaries, 1);
    EXPECT_FALSE(Enabled(kIdFlash));
    EXPECT_FALSE(Enabled(kIdReset));
    EXPECT_TRUE(Enabled(kIdStart));
    EXPECT_EQ(data.m_DongleIdentValid, 0);
}

// The line under the failure names what the backend found: no permission, or the dongle held
// by another program.
TEST_F(SequenceTest, StartWithoutDongleNamesTheCause) {
    const struct {
        const char* name;
        std::function<void()> arrange;
        const char* cause;
    } cases[] = {
        {"denied", [&] { bench.dongle.accessDenied = true; },
         "      No permission for the USB-Dongle: install the udev rule (Help, F1)"},
        {"in use",
         [&] {
             // Another opener takes the dongle by its serial number and keeps the handle. Nothing
             // closes it again, so this case must stay the last one: a case added after it would
             // find the dongle still in use.
             orvel::platform::DeviceHandle other = 0;
             ASSERT_EQ(bench.dongle.Open("81819788", orvel::platform::kOpenBySerialNumber, &other),
                       orvel::platform::kOk);
         },
         "      USB-Dongle in use by another program"},
    };
    for (const auto& c : cases) {
        c.arrange();
        view.lines.clear();
        seq->ConnectTarget();
        ASSERT_EQ(view.lines.size(), 3u) << c.name << Dump();
        EXPECT_EQ(view.lines[1].text, "      Can\xB4t find USB-Dongle, please check") << c.name;
        EXPECT_EQ(view.lines[2], (Line{c.cause, LineKind::Plain})) << c.name;
        // Undoes the first case, so that the second one meets an occupied dongle and not a denied
        // one.
        bench.dongle.accessDenied = false;
    }
}

TEST_F(SequenceTest, DongleStatusFailureTakesTheLinkOffline) {
    Connect();
    bench.dongle.statusByte = 0x00; // the dongle no longer reports itself ready
    view.lines.clear();
    seq->ConnectTarget();
    // Two lines, where a dongle that can't be found gives three: the line naming the cause belongs
    // to a failed open, and here the dongle does answer, with a status that is not ready.
    ASSERT_EQ(view.lines.size(), 2u) << Dump();
    EXPECT_EQ(view.lines[1].kind, LineKind::Error);
    EXPECT_EQ(data.m_Online, 0);
    EXPECT_EQ(view.summary[4], " Mode: offline");
    // A later failure keeps the identification read before.
    EXPECT_EQ(data.m_DongleIdentValid, 1);
}

TEST_F(SequenceTest, SecondStartSkipsOpeningAndBeginsWithTheStatus) {
    Connect();
    // Taken before the counters are cleared, as proof that the first connection did open the
    // dongle. The writes looked at below then belong to the second Start alone.
    const uint32_t opens = bench.dongle.OpenCount();
    bench.dongle.ResetCounters();
    seq->ConnectTarget();
    ASSERT_FALSE(bench.dongle.Writes().empty());
    EXPECT_EQ(bench.dongle.Writes().front().size(), 1u) << "the first write is the status request";
    EXPECT_GT(opens, 0u);
    EXPECT_EQ(view.lines.back().text, "     Connected to Zorva K30");
}

TEST_F(SequenceTest, AutoClearEmptiesAndRepaintsOnlyWhenSet) {
    view.lines.push_back({"earlier", LineKind::Plain});
    data.m_AutoClear = 0;
    seq->ConnectTarget();
    EXPECT_EQ(view.lines.front().text, "earlier");
    EXPECT_EQ(view.clears, 0);

    // The clearing comes before the first line of the connection is shown. Were it later, that
    // line would be lost and the last check of this test would fail.
    data.m_AutoClear = 1;
    seq->ConnectTarget();
    EXPECT_EQ(view.clears, 1);
    EXPECT_EQ(view.repaints, 1);
    EXPECT_EQ(view.lines.front().text, "  Building up connection...");
}

// ---- user NAD ----

struct NadCase {
    const char* name;
    // 127 is 0x7F, the wildcard address. With it no question is asked; with another value, such as
    // 5, the user is asked whether to assign it.
    uint8_t userNad;
    // What the view replies if asked. The case None has a reply ready too, so that a wrongly asked
    // question would lead to an assignment and be noticed.
    bool answer;
    bool asked;
    // The address the simulated target answers to afterwards: 5 after a yes, the wildcard 0x7F
    // after a no or when nothing was asked.
    uint8_t kernelNad;
    bool assignedLine;
};

class UserNadTest : public SequenceTest, public ::testing::WithParamInterface<NadCase> {};

TEST_P(UserNadTest, AsksAndAssigns) {
    const NadCase& c = GetParam();
    data.m_UserNad = c.userNad;
    view.answers.push_back(c.answer);
    int assignRequests = 0;
    // The hook only watches: it returns no fault, so the exchange goes on as usual. Request 0xB0
    // is the assignment, and since the hook runs in the middle of the call, it can look at the
    // busy state from inside.
    bench.dongle.SetFaultHook([&](const Exchange& e) {
        if (e.kind == ExchangeKind::MasterRequest && e.sid == 0xB0) {
            ++assignRequests;
            // The assignment runs in the busy state like every other call.
            EXPECT_EQ(g_Busy, 1);
            EXPECT_EQ(view.buttons[kIdStart].text, kAbortLabel);
            EXPECT_FALSE(view.buttons[kIdConfigure].enabled);
        }
        return Fault::None;
    });
    const SequenceResult connected = seq->ConnectTarget();

    if (c.asked) {
        ASSERT_EQ(view.questions.size(), 1u);
        EXPECT_EQ(view.questions[0], "No default NAD|Should User NAD 5 assigned ?");
        // No means the wildcard, which the library takes without a request on the bus.
        EXPECT_EQ(assignRequests, c.answer ? 1 : 0);
    } else {
        EXPECT_TRUE(view.questions.empty());
        EXPECT_EQ(assignRequests, 0);
    }
    EXPECT_EQ(bench.kernel.nad, c.kernelNad);
    std::vector<Line> expected{{"  Building up connection...", LineKind::Plain}};
    if (c.assignedLine) {
        expected.push_back({"      Assigning User NAD 5", LineKind::Success});
    }
    expected.push_back({"     Connected to Zorva K30", LineKind::Success});
    EXPECT_EQ(view.lines, expected) << Dump();
    EXPECT_EQ(data.m_Online, 1);
    // The record's facts come from the results, the download's included: the node the target
    // answers to, its variant, the dongle.
    bench.dongle.SetFaultHook(nullptr);
    const SequenceResult downloaded = seq->DownloadImage();
    ASSERT_TRUE(downloaded.Ok()) << Dump();
    // Both results are held against the same facts. The download asks nothing about the node
    // itself, yet its result must carry the connection it ran on.
    for (const SequenceResult* r : {&connected, &downloaded}) {
        EXPECT_EQ(r->connection.nad, int{c.kernelNad});
        EXPECT_EQ(r->connection.variant, '0');
        ASSERT_TRUE(r->connection.dongle.has_value());
        // Going through c_str() cuts the identification at its first zero byte. The record keeps
        // the full 30 bytes, while the result holds just the readable text in front.
        EXPECT_EQ(*r->connection.dongle, std::string(data.m_DongleIdent.c_str()));
    }
}

INSTANTIATE_TEST_SUITE_P(Answers, UserNadTest,
                         ::testing::Values(NadCase{"Yes", 5, true, true, 5, true},
                                           NadCase{"No", 5, false, true, 0x7F, false},
                                           NadCase{"None", 127, true, false, 0x7F, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SequenceTest, FailedAssignmentStopsWithoutTouchingTheConnection) {
    data.m_UserNad = 5;
    view.answers.push_back(true);
    // Spoils the answer to the assignment alone. The dongle checks before it succeed, so the
    // sequence gets past them and then stops with the target not online.
    bench.dongle.SetFaultHook([](const Exchange& e) {
        return e.kind == ExchangeKind::MasterRequest && e.sid == 0xB0 ? Fault::WrongAck
                                                                      : Fault::None;
    });
    seq->ConnectTarget();
    ASSERT_EQ(view.lines.size(), 2u) << Dump();
    EXPECT_EQ(view.lines[1].kind, LineKind::Error);
    // The wording comes from the library and is left open here; just the six-space indent that the
    // sequences put in front is checked.
    EXPECT_EQ(view.lines[1].text.substr(0, 6), "      ");
    EXPECT_EQ(data.m_Online, 0);
    EXPECT_EQ(view.summaries, 0) << "a stop after the dongle checks leaves the summary alone";
    EXPECT_FALSE(Enabled(kIdFlash));
}

TEST(PageProgressText, PercentPagesAndTimeLeft) {
    const struct {
        // done may run past total and is then shown as the last page: 5 of 4 reads "page 4 of 4".
        // A total of 0 gives an empty text, since there is nothing to take a percentage of.
        int done, total;
        // The time left is the time per finished step times the steps still to go: 3 of 64 pages
        // in 30000 ms leave 61 pages at 10000 ms, 610 s, shown as 10:10. With no step done there
        // is no rate yet, and with none left no time, so neither shows one.
        int64_t elapsedMs;
        // The percentage is rounded down, 3 of 64 being 4.69 and shown as 4%, while the time left
        // is rounded up.
        const char* text;
        // Steps that follow the pages and count in percentage and time but not in the page number.
        // With one such step, 4 pages done are 4 of 5, or 80%, and 8000 ms for four steps leave
        // 2000 ms for the fifth.
        int after = 0;
    } cases[] = {
        {0, 4, 0, "0%  page 0 of 4"},
        {1, 4, 2000, "25%  page 1 of 4  0:06 left"},
        {1, 4, 1500, "25%  page 1 of 4  0:05 left"}, // 4.5 s rounds up
        {3, 64, 30000, "4%  page 3 of 64  10:10 left"},
        {4, 4, 9000, "100%  page 4 of 4"},
        {5, 4, 9000, "100%  page 4 of 4"},
        {1, 0, 0, ""},
        // The checksum word after the pages: the last page is not yet the end.
        {0, 4, 0, "0%  page 0 of 4", 1},
        {4, 4, 8000, "80%  page 4 of 4  0:02 left", 1},
        {5, 4, 9000, "100%  page 4 of 4", 1},
        {1, 1, 3000, "50%  page 1 of 1  0:03 left", 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PageProgressText(c.done, c.total, c.elapsedMs, c.after), c.text)
            << c.done << "/" << c.total << "+" << c.after;
    }
}

// ---- download ----

TEST_F(SequenceTest, WholeDownloadOfTheSample) {
    Connect();
    // Drops the positions recorded while connecting, so that the history below is the download's
    // alone.
    view.progressHistory.clear();
    seq->DownloadImage();

    const std::vector<Line> expected{
        {"  Import HEX Data...", LineKind::Plain},
        {"      4612 bytes imported from file, 4 pages to erase", LineKind::Success},
        {"     Erasing 4 pages of 2k bytes each...", LineKind::Plain},
        {"      Erasing complete", LineKind::Success},
        {"      Programming 4612 bytes...", LineKind::Plain},
        {"     Page Programm and Verify complete", LineKind::Success},
        {"      Writing Checksum", LineKind::Plain},
        {"      Writing Checksum ok", LineKind::Success},
        {"  Click >Reset< to reset kernel", LineKind::Plain},
    };
    EXPECT_EQ(view.lines, expected) << Dump();
    // Emptied at the start; erase: 0, then one step per page; programming: 0, then one step per
    // page and the checksum word as the last, so it is full only when the download is done.
    const std::vector<int> progress{0, 0, 1, 2, 3, 4, 0, 1, 2, 3, 4, 5};
    EXPECT_EQ(view.progressHistory, progress);
    // Four pages and the checksum word make five steps. This is the range of the programming
    // display; the erase before it ran to 4.
    EXPECT_EQ(view.progressUpper, 5);
    EXPECT_EQ(view.progressText, "100%  page 4 of 4");
    const size_t texts = view.progressTexts.size();
    // The last six texts belong to programming: 0%, 20%, 40%, 60%, 80% and 100%. Counting from the
    // end leaves out the texts of the erase before them.
    ASSERT_GE(texts, 6u);
    EXPECT_EQ(view.progressTexts[texts - 6], "0%  page 0 of 4");
    // Just the first 18 characters are compared, up to the two spaces after the page number. The
    // time left that follows depends on the simulated clock.
    EXPECT_EQ(view.progressTexts[texts - 5].substr(0, 18), "20%  page 1 of 4  ");
    EXPECT_EQ(view.progressTexts[texts - 2].substr(0, 18), "80%  page 4 of 4  ");

    // Compares the whole flash and not just the imported bytes, so a stray write outside the
    // file's data would fail as well.
    EXPECT_EQ(bench.kernel.Flash(), ExpectedFlash(QUILL_SAMPLE_HEX)) << "flash differs";
    EXPECT_EQ(bench.kernel.erases, 4u);
    EXPECT_FALSE(Enabled(kIdFlash));
    EXPECT_TRUE(Enabled(kIdConfigure));
    EXPECT_TRUE(Enabled(kIdStart));
    EXPECT_TRUE(Enabled(kIdReset));
    EXPECT_TRUE(Enabled(kIdReadIdentifier));
    EXPECT_EQ(view.buttons[kIdStart].text, FaceOf(kIdStart).startLabel);
    // The streamed part is evaluated only if the check fails, and then there is at least one
    // notice, so front() has something to return.
    EXPECT_TRUE(notices.empty()) << notices.front();
}

// A file above page 0 (a bootloader's application, a calibration block) leaves page 0 and its
// checksum word as they were: the target still boots.
TEST_F(SequenceTest, FileAbovePageZeroKeepsPageZeroAndItsWord) {
    Connect();
    EXPECT_FALSE(seq->DownloadImage().page0Kept); // the sample: page 0 with its word
    const std::vector<uint8_t> booted(bench.kernel.Flash().begin(),
                                      bench.kernel.Flash().begin() + kPageBytes);
    // The last four bytes of the 2048-byte page 0 hold the checksum word. Their AND is 0xFF only
    // if all four are erased; any other value proves that the first download wrote the word,
    // without which the comparison below would show little.
    ASSERT_NE(booted[0x7FC] & booted[0x7FD] & booted[0x7FE] & booted[0x7FF], 0xFF);

    // The modes differ in where the checksum comes from. Without page 0 in the file none of them
    // may write the word, so each is run against the same copy of page 0.
    for (const int32_t mode : {0, 1, 2}) {
        data.m_ChecksumMode = mode;
        // 32 bytes at 0x4000 lie in page 8, as 0x4000 / 0x800 is 8, well away from page 0.
        data.m_HexFile = Write("high.hex", HexRecord(0, 0x4000, std::vector<uint8_t>(32, 0x42)) +
                                               "\n:00000001FF\n");
        view.lines.clear();
        // A finished download leaves this button disabled. It is switched on by hand so that the
        // next round starts as if the user could click it.
        view.buttons[kIdFlash].enabled = true;
        const SequenceResult result = seq->DownloadImage();
        EXPECT_TRUE(result.Ok() && result.page0Kept) << Dump();
        ASSERT_GE(view.lines.size(), 3u) << Dump();
        const std::vector<Line> tail(view.lines.end() - 3, view.lines.end());
        const std::vector<Line> expected{
            {"      Writing Checksum", LineKind::Plain},
            {"      Page 0 not in file, its checksum word kept", LineKind::Plain},
            {"  Click >Reset< to reset kernel", LineKind::Plain},
        };
        EXPECT_EQ(tail, expected) << Dump();
        EXPECT_TRUE(std::equal(booted.begin(), booted.end(), bench.kernel.Flash().begin()))
            << "page 0 changed with checksum mode " << mode;
        EXPECT_EQ(bench.kernel.Flash()[0x4000], 0x42);
        EXPECT_FALSE(Enabled(kIdFlash));
        EXPECT_TRUE(Enabled(kIdStart));
    }
}

TEST_F(SequenceTest, ImportFailureReturnsToStart) {
    Connect();
    data.m_HexFile = (dir / "missing.hex").string();
    seq->DownloadImage();
    const std::vector<Line> expected{
        {"  Import HEX Data...", LineKind::Plain},
        {"      Error during import", LineKind::Error},
        {" ", LineKind::Plain},
        {"  Please check file.", LineKind::Plain},
        {kPressReset, LineKind::Plain},
    };
    EXPECT_EQ(view.lines, expected) << Dump();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0], "Orvel-Kernel|File not exist\n" + data.m_HexFile);
    EXPECT_FALSE(Enabled(kIdFlash));
    // Disabled although the target was connected a moment ago: after a failed import the user has
    // to go through Start again.
    EXPECT_FALSE(Enabled(kIdReset));
    EXPECT_TRUE(Enabled(kIdReadIdentifier)) << "ReturnToStart leaves Read by Identifier alone";
}

TEST_F(SequenceTest, PathWithZeroByteIsRefusedNotTruncated) {
    const std::string good = Write("good.hex", HexRecord(0, 0, {1, 2}) + "\n:00000001FF\n");
    // The zero byte is built as a string of its own, since a literal would end at it. The part
    // before it names a valid file on purpose: code that passed the path on as a C string would
    // import good.hex and report success.
    data.m_HexFile = good + std::string(1, '\0') + "tail";
    seq->DownloadImage();
    ASSERT_GE(view.lines.size(), 2u);
    EXPECT_EQ(view.lines[1], (Line{"      Error during import", LineKind::Error}));
}

TEST_F(SequenceTest, FileAboveTheLimitIsRefusedBeforeAnyErase) {
    // No connection since start: the limit is still 0.
    data.m_HexFile =
        Write("low.hex", HexRecord(0, 0x1FF0, std::vector<uint8_t>(16, 0x55)) + "\n:00000001FF\n");
    // The 16 bytes run from 0x1FF0 to 0x1FFF and touch one page. The import itself succeeds; the
    // check against the limit comes after it and before the erase, which is why nothing has been
    // erased.
    seq->DownloadImage();
    const std::vector<Line> expected{
        {"  Import HEX Data...", LineKind::Plain},
        {"      16 bytes imported from file, 1 pages to erase", LineKind::Success},
        {"      Address in HEX-file out of range, file value 0x1FFF exceeds 0x0 limit",
         LineKind::Error},
        {" ", LineKind::Plain},
        {"  Please check file", LineKind::Plain},
        {kPressReset, LineKind::Plain},
    };
    EXPECT_EQ(view.lines, expected) << Dump();
    EXPECT_EQ(bench.kernel.erases, 0u);
}

// The limit is the flash's size: data may end on its last address, 0x1FFFF, and no further.
TEST_F(SequenceTest, DataEndsOnTheLastFlashAddressAndNoFurther) {
    Connect();
    // The record of type 4 gives the upper half of the address: 0x0001 makes 0x10000. With the
    // offset 0xFFFE the two bytes land on 0x1FFFE and 0x1FFFF, the last two of the flash.
    data.m_HexFile = Write("top.hex", HexRecord(4, 0, {0x00, 0x01}) + "\n" +
                                          HexRecord(0, 0xFFFE, {0x12, 0x34}) + "\n:00000001FF\n");
    seq->DownloadImage();
    ASSERT_GE(view.lines.size(), 2u) << Dump();
    EXPECT_EQ(view.lines[1].text, "      2 bytes imported from file, 1 pages to erase");
    EXPECT_EQ(view.lines.back().text, "  Click >Reset< to reset kernel") << Dump();
    EXPECT_EQ(bench.kernel.Flash()[0x1FFFF], 0x34);

    // Two bytes at 0x1FFFF: the second lies past the flash, and the file is refused whole.
    view.lines.clear();
    view.buttons[kIdFlash].enabled = true;
    data.m_HexFile = Write("over.hex", HexRecord(4, 0, {0x00, 0x01}) + "\n" +
                                           HexRecord(0, 0xFFFF, {0x56, 0x78}) + "\n:00000001FF\n");
    const SequenceResult result = seq->DownloadImage();
    // The second byte would fall on 0x20000, which equals the limit and is already one too far: a
    // last address is allowed only below the limit.
    EXPECT_EQ(result.stoppedAt, Step::RangeCheck) << Dump();
    // Still the byte of the first download. Had the page been erased it would read 0xFF, and had
    // the first byte of the file been written, 0x56.
    EXPECT_EQ(bench.kernel.Flash()[0x1FFFF], 0x34);
}

// A file of nothing but its end record is refused as a file: nothing is erased or programmed.
TEST_F(SequenceTest, FileWithoutDataIsRefusedBeforeAnythingIsErased) {
    // With a connection the limit is 0x20000, so the refusal can't come from the range check,
    // which would stop any file while the limit is 0.
    Connect();
    data.m_HexFile = Write("empty.hex", ":00000001FF\n");
    bench.dongle.ResetCounters();
    const SequenceResult result = seq->DownloadImage();
    // The import line itself reports success with 0 bytes; the step still counts as failed,
    // because the sequence refuses an empty result before it goes on.
    EXPECT_EQ(result.stoppedAt, Step::Import);
    ASSERT_GE(view.lines.size(), 3u) << Dump();
    EXPECT_EQ(view.lines[1],
              (Line{"      0 bytes imported from file, 0 pages to erase", LineKind::Success}));
    EXPECT_EQ(view.lines[2], (Line{std::string(kNoDataLine), LineKind::Error}));
    EXPECT_EQ(bench.kernel.erases, 0u);
}

// Aborts one library call: its reply is held back and the Abort button is pressed meanwhile.
struct AbortCase {
    const char* name;
    uint8_t sid;    // the request whose reply is held back
    int occurrence; // which one of them (0 the first)
};

class AbortTest : public SequenceTest, public ::testing::WithParamInterface<AbortCase> {};

TEST_P(AbortTest, AbortEndsTheCallAndReturnsToStart) {
    const AbortCase& c = GetParam();
    Connect();
    int seen = 0;
    bool held = false;
    bench.dongle.SetFaultHook([&](const Exchange& e) {
        // The conditions are evaluated from left to right, so seen counts just the single-frame
        // requests that match. With occurrence 1 the first erase passes and the second is held;
        // seen then moves on, and no further reply is held back.
        if (e.kind == ExchangeKind::MasterRequest && e.sid == c.sid && e.frames == 1 &&
            !(c.sid == 0x31 && e.bytes[6] != 0x00) && seen++ == c.occurrence) {
            held = true;
            return Fault::Slow;
        }
        return Fault::None;
    });
    int pumpsWhileHeld = 0;
    view.onPump = [&] {
        // Runs inside the held call, since the waiting library pumps the view. The counter moves
        // only while a reply is held and the state is busy, so the third such turn acts exactly
        // once, although the calls below may pump again.
        if (held && g_Busy != 0 && ++pumpsWhileHeld == 3) {
            // Keys and other buttons do nothing inside the wait; only Abort counts.
            seq->DownloadImage();
            seq->ResetTarget();
            seq->ReadTargetIdentifier();
            seq->ConnectTarget(); // the Abort button
        }
    };
    view.lines.clear();
    const SequenceResult result = seq->DownloadImage();

    ASSERT_TRUE(held);
    EXPECT_TRUE(result.aborted);
    // Request 0x31 belongs to the erase and 0x34 to programming, so the step follows from the
    // request that was held.
    EXPECT_EQ(result.stoppedAt, c.sid == 0x31 ? Step::Erase : Step::Program);
    EXPECT_TRUE(result.import.has_value());
    EXPECT_LT(pumpsWhileHeld, 10) << "the abort must end the call within a poll turn";
    ASSERT_GE(view.lines.size(), 2u) << Dump();
    EXPECT_EQ(view.lines.back(), (Line{kPressReset, LineKind::Plain})) << Dump();
    const Line& failure = view.lines[view.lines.size() - 2];
    EXPECT_EQ(failure.kind, LineKind::Error) << Dump();
    EXPECT_EQ(failure.text.substr(0, 6), "      ");
    // Exactly one error line: had one of the calls made during the wait started a sequence of its
    // own, its failure would have added a second.
    EXPECT_EQ(std::count_if(view.lines.begin(), view.lines.end(),
                            [](const Line& l) { return l.kind == LineKind::Error; }),
              1)
        << Dump();
    EXPECT_EQ(view.progress, 0);
    EXPECT_EQ(view.buttons[kIdStart].text, FaceOf(kIdStart).startLabel);
    EXPECT_TRUE(Enabled(kIdStart));
    EXPECT_TRUE(Enabled(kIdConfigure));
    EXPECT_FALSE(Enabled(kIdFlash));
    EXPECT_FALSE(Enabled(kIdReset));
    EXPECT_FALSE(orvel::platform::AbortRequested()) << "the request ends with its call";

    // The bench works again and the next Start and download succeed.
    bench.dongle.SetFaultHook({});
    // The pump hook refers to local variables and would act on the next run as well. It is removed
    // before the bench is used again.
    view.onPump = {};
    seq->ConnectTarget();
    EXPECT_EQ(view.lines.back().text, "     Connected to Zorva K30") << Dump();
    seq->DownloadImage();
    EXPECT_EQ(view.lines.back().text, "  Click >Reset< to reset kernel") << Dump();
    // The aborted run left the flash partly erased or partly programmed. A complete download
    // afterwards has to bring it to the same contents as one on a fresh target.
    EXPECT_EQ(bench.kernel.Flash(), ExpectedFlash(QUILL_SAMPLE_HEX));
}

INSTANTIATE_TEST_SUITE_P(Calls, AbortTest,
                         ::testing::Values(AbortCase{"Erase", 0x31, 1},
                                           AbortCase{"Programming", 0x34, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- what a sequence returns ----

// Where each sequence stops when the bench fails it, and what the result says about it.
struct StopCase {
    const char* name;
    enum Command { Connect, Download, Reset, ReadId } command;
    // Breaks the bench or the record. It runs after the connection has been made, except for the
    // Connect cases, so the fault hits the command under test and not the way to it.
    std::function<void(SequenceTest&)> arrange;
    Step step;
    // Checked for the Connect cases alone. It tells a missing dongle, false, from a target that
    // does not answer behind a working dongle, true.
    bool dongleReady;
    bool imported;
    // A driver call failed (the dongle went away), where a refusing target only answers wrong:
    // the record's cause tells the fixture's fault from the unit's by it.
    bool linkFault = false;
};

class StopTest : public SequenceTest, public ::testing::WithParamInterface<StopCase> {
  public:
    // Spoils the acknowledgement of one kind of request and lets the others pass. Public and
    // static, because the lambdas in the case table call it from outside the class. The hook takes
    // sid by value, as it stays with the dongle after this function has returned.
    static void WrongAckAt(SequenceTest& t, uint8_t sid) {
        t.bench.dongle.SetFaultHook([sid](const Exchange& e) {
            return e.kind == ExchangeKind::MasterRequest && e.sid == sid ? Fault::WrongAck
                                                                         : Fault::None;
        });
    }
};

// GoogleTest finds this by the argument's namespace and uses it to print the parameter. Without it
// a failure would show the raw bytes of the struct.
void PrintTo(const StopCase& c, std::ostream* os) {
    *os << c.name;
}

TEST_P(StopTest, ResultNamesTheStepAndTheLibrarysAnswer) {
    const StopCase& c = GetParam();
    if (c.command != StopCase::Connect) {
        Connect();
    }
    c.arrange(*this);
    // Drops the lines of the connection, so the error line searched for below can come only from
    // the command under test.
    view.lines.clear();
    SequenceResult result;
    switch (c.command) {
    case StopCase::Connect:
        result = seq->ConnectTarget();
        break;
    case StopCase::Download:
        result = seq->DownloadImage();
        break;
    case StopCase::Reset:
        result = seq->ResetTarget();
        break;
    case StopCase::ReadId:
        result = seq->ReadTargetIdentifier();
        break;
    }
    EXPECT_TRUE(result.ran);
    EXPECT_FALSE(result.Ok());
    EXPECT_EQ(result.stoppedAt, c.step) << Dump();
    EXPECT_FALSE(result.aborted);
    EXPECT_EQ(result.linkFault, c.linkFault);
    // The range check is made by the sequence itself after a successful import, so there is no
    // library failure to report for it. The other steps stop on a library call and must hand on
    // its result.
    if (c.step != Step::RangeCheck) {
        EXPECT_NE(result.libraryResult, 0);
    }
    if (c.command == StopCase::Connect) {
        EXPECT_EQ(result.dongleReady, c.dongleReady);
    }
    ASSERT_EQ(result.import.has_value(), c.imported);
    if (c.imported) {
        uint32_t highest = 0, bytes = 0, offset = 0;
        uint8_t pages = 0;
        // Asks the library for its figures of the last import and expects the result to hold the
        // same, so a field filled from the wrong value is noticed.
        GetImportInfo(&highest, &bytes, &pages, &offset);
        EXPECT_EQ(result.import->highest, highest);
        EXPECT_EQ(result.import->bytes, bytes);
        EXPECT_EQ(result.import->pages, pages);
        EXPECT_EQ(result.import->offset, offset);
    }
    // The error line it stopped with, without its indent.
    const auto lastError = std::find_if(view.lines.rbegin(), view.lines.rend(),
                                        [](const Line& l) { return l.kind == LineKind::Error; });
    ASSERT_NE(lastError, view.lines.rend()) << Dump();
    // Compares just the beginning, after putting the six-space indent back: the line shown may go
    // on after the text that the result keeps.
    EXPECT_EQ("      " + result.errorLine, lastError->text.substr(0, 6 + result.errorLine.size()));
    EXPECT_NE(result.errorLine.front(), ' ');
}

// The flags after the step are dongleReady, imported and linkFault. NoKernel and ReadId both spoil
// request 0xB2: before a connection this stops the connect, after one it stops the identifier
// command.
INSTANTIATE_TEST_SUITE_P(
    Steps, StopTest,
    ::testing::Values(
        StopCase{"NoDongle", StopCase::Connect, [](SequenceTest& t) { t.bench.dongle.Unplug(); },
                 Step::Connect, false, false, true},
        StopCase{"NoKernel", StopCase::Connect,
                 [](SequenceTest& t) { StopTest::WrongAckAt(t, 0xB2); }, Step::Connect, true,
                 false},
        StopCase{"Import", StopCase::Download,
                 [](SequenceTest& t) { t.data.m_HexFile = (t.dir / "missing.hex").string(); },
                 Step::Import, false, false},
        StopCase{"RangeCheck", StopCase::Download,
                 [](SequenceTest& t) {
                     // The type 4 record with 0x0002 puts the data at 0x20000, the first address
                     // past the flash. The import accepts it, so the case has figures to compare,
                     // and the range check refuses it.
                     t.data.m_HexFile =
                         t.Write("high.hex", HexRecord(4, 0, {0x00, 0x02}) + "\n" +
                                                 HexRecord(0, 0, std::vector<uint8_t>(16, 0xA5)) +
                                                 "\n:00000001FF\n");
                 },
                 Step::RangeCheck, false, true},
        StopCase{"Erase", StopCase::Download,
                 [](SequenceTest& t) { t.bench.dongle.SetFaultHook(RefuseAt("erase")); },
                 Step::Erase, false, true},
        StopCase{"Program", StopCase::Download,
                 [](SequenceTest& t) { t.bench.dongle.SetFaultHook(RefuseAt("program")); },
                 Step::Program, false, true},
        StopCase{"Checksum", StopCase::Download,
                 [](SequenceTest& t) { t.bench.dongle.SetFaultHook(RefuseAt("checksum")); },
                 Step::Checksum, false, true},
        // The library opens the dongle for each call: gone after the connect, the erase's open
        // fails; gone in the middle of a page, a write does.
        StopCase{"DongleGoneBeforeErase", StopCase::Download,
                 [](SequenceTest& t) { t.bench.dongle.Unplug(); }, Step::Erase, false, true, true},
        StopCase{"DongleGoneInAPage", StopCase::Download,
                 [](SequenceTest& t) {
                     // Pulls the dongle at the first programming request. The erase has finished
                     // by then, so the failure belongs to the programming step and is a fault of
                     // the link.
                     t.bench.dongle.SetFaultHook([](const Exchange& e) {
                         return e.kind == ExchangeKind::MasterRequest && e.sid == 0x34
                                    ? Fault::Unplug
                                    : Fault::None;
                     });
                 },
                 Step::Program, false, true, true},
        StopCase{"Reset", StopCase::Reset, [](SequenceTest& t) { t.bench.dongle.Unplug(); },
                 Step::Reset, false, false, true},
        StopCase{"ReadId", StopCase::ReadId, [](SequenceTest& t) { StopTest::WrongAckAt(t, 0xB2); },
                 Step::ReadId, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SequenceTest, ResultsOfRunsThatEndWellOrDoNotStart) {
    const SequenceResult connected = seq->ConnectTarget();
    EXPECT_TRUE(connected.Ok());
    EXPECT_TRUE(connected.dongleReady);
    const SequenceResult downloaded = seq->DownloadImage();
    EXPECT_TRUE(downloaded.Ok());
    ASSERT_TRUE(downloaded.import.has_value());
    EXPECT_EQ(downloaded.import->bytes, 4612u);
    EXPECT_EQ(downloaded.import->pages, 4);
    // The highest address lies below the limit 0x20000 that the connection set, so the sample
    // passes the range check.
    EXPECT_EQ(downloaded.import->highest, 0x100FFu);
    EXPECT_TRUE(seq->ReadTargetIdentifier().Ok());
    EXPECT_TRUE(seq->ResetTarget().Ok());
    // Cleared by hand, because a reset leaves the record online. A sequence that does not start
    // reports ran as false, which keeps it apart from one that started and failed.
    data.m_Online = 0;
    EXPECT_FALSE(seq->ResetTarget().ran) << "offline: the reset does not start";
}

// ---- reset and identifier ----

TEST_F(SequenceTest, ResetWhenOfflineDoesNothing) {
    seq->ResetTarget();
    EXPECT_TRUE(view.lines.empty());
    EXPECT_TRUE(bench.dongle.Writes().empty());
}

TEST_F(SequenceTest, ResetSendsTheRequestAndReturnsToStart) {
    Connect();
    view.lines.clear();
    seq->ResetTarget();
    const std::vector<Line> expected{
        {"      Send reset to kernel", LineKind::Plain},
        {"      No error", LineKind::Success},
        {"  For new download", LineKind::Plain},
        {"  ", LineKind::Plain},
        {kPressReset, LineKind::Plain},
    };
    EXPECT_EQ(view.lines, expected) << Dump();
    EXPECT_EQ(bench.kernel.resets, 1u);
    EXPECT_EQ(data.m_Online, 1) << "a following Start begins with the dongle status";
    EXPECT_FALSE(Enabled(kIdFlash));
    EXPECT_FALSE(Enabled(kIdReset));
    // A reset disables this button too, whereas a failed import leaves it as it was.
    EXPECT_FALSE(Enabled(kIdReadIdentifier));
}

TEST_F(SequenceTest, ReadIdentifierShowsTheFiveBytes) {
    Connect();
    view.lines.clear();
    seq->ReadTargetIdentifier();
    const std::vector<Line> expected{
        {"  Reading identifiers...", LineKind::Plain},
        {"      Identifier 00: 3A 00 30 4D 00", LineKind::Success},
    };
    EXPECT_EQ(view.lines, expected) << Dump();

    // The request still goes out; only the target's response is missing. The read then fails with
    // an error line, and there is no return to start after it.
    bench.dongle.SetFaultHook([](const Exchange& e) {
        return e.kind == ExchangeKind::SlaveResponse ? Fault::NoAnswer : Fault::None;
    });
    view.lines.clear();
    seq->ReadTargetIdentifier();
    ASSERT_EQ(view.lines.size(), 2u);
    EXPECT_EQ(view.lines[1].kind, LineKind::Error);
    EXPECT_TRUE(Enabled(kIdReadIdentifier)) << "the buttons stay as they are";
}

// ---- busy state and callbacks ----

TEST_F(SequenceTest, BusyStateSavesAndRestoresEveryButton) {
    // Gives the buttons states that differ from their defaults, Flash enabled and a changed text
    // on Reset. Restoring from the defaults instead of from the saved states would be noticed.
    view.buttons[kIdFlash].enabled = true;
    view.buttons[kIdReset].text = "Changed";
    seq->SetBusy(true);
    EXPECT_EQ(g_Busy, 1);
    // One entry for each of the seven buttons of the view, Start included, since its text changes
    // to the abort label and has to come back.
    EXPECT_EQ(seq->SavedButtonCount(), 7);
    for (int id : view.order) {
        EXPECT_EQ(Enabled(id), id == kIdStart) << id;
    }
    EXPECT_EQ(view.buttons[kIdStart].text, kAbortLabel);
    // The button stays enabled so that a click can abort, but the keyboard command for it is
    // refused while busy.
    EXPECT_FALSE(seq->CommandAllowed(kIdStart)) << "F6 must not abort";
    seq->SetBusy(false);
    EXPECT_EQ(g_Busy, 0);
    EXPECT_EQ(view.buttons[kIdStart].text, FaceOf(kIdStart).startLabel);
    EXPECT_EQ(view.buttons[kIdReset].text, "Changed");
    EXPECT_TRUE(Enabled(kIdFlash));
    EXPECT_FALSE(Enabled(kIdReadIdentifier));
    EXPECT_TRUE(seq->CommandAllowed(kIdFlash));
    EXPECT_FALSE(seq->CommandAllowed(kIdReadIdentifier));
}

TEST_F(SequenceTest, AtMostTwelveButtonsAreSaved) {
    // Ten more buttons after the seven of the view make seventeen. Twelve are saved, so five of
    // the new ones fit, 2000 to 2004, and 2005 is the first one left out.
    for (int id = 2000; id < 2010; ++id) {
        view.order.push_back(id);
        view.buttons[id] = {"extra", true};
    }
    seq->SetBusy(true);
    EXPECT_EQ(seq->SavedButtonCount(), 12);
    EXPECT_FALSE(Enabled(2004));
    EXPECT_TRUE(Enabled(2005)) << "buttons beyond the twelfth are left alone";
    seq->SetBusy(false);
    EXPECT_TRUE(Enabled(2004));
}

TEST_F(SequenceTest, PollCallbackKeepsAPercentageDisplayApart) {
    // Stands for a display already in use, 2048 of 4612. The library's percentage borrows the same
    // bar and has to give back both range and position.
    view.SetProgressRange(0, 4612);
    view.SetProgressPosition(2048);
    void* self = seq.get();
    // A percentage of 0 begins a display of its own: the current range and position are saved and
    // the bar is set to 0 of 100. The return value 0 lets the library go on.
    EXPECT_EQ(DownloadSequences::OnLibraryPoll(self, 0, 0), 0);
    EXPECT_EQ(view.progressUpper, 100);
    EXPECT_EQ(view.progress, 0);
    DownloadSequences::OnLibraryPoll(self, 40, 0);
    EXPECT_EQ(view.progress, 40);
    DownloadSequences::OnLibraryPoll(self, 0, 0); // a second begin keeps the first save
    // -1 carries no percentage: the bar stays where the second begin put it, and the call just
    // pumps the view.
    DownloadSequences::OnLibraryPoll(self, -1, 0);
    EXPECT_EQ(view.progress, 0);
    DownloadSequences::OnLibraryPoll(self, 100, 0);
    EXPECT_EQ(view.progressUpper, 4612);
    EXPECT_EQ(view.progress, 2048);
    // An upper limit of 0 marks that nothing is saved. The next 100 relies on this and leaves the
    // bar alone instead of restoring an old display a second time.
    EXPECT_EQ(g_SavedProgress.upper, 0);
    DownloadSequences::OnLibraryPoll(self, 100, 0); // nothing saved: the bar stays
    EXPECT_EQ(view.progressUpper, 4612);
    // Six poll calls so far, and each pumped the view once, whether or not it moved the bar.
    EXPECT_EQ(view.pumps, 6);

    orvel::platform::RequestAbort();
    // After an abort request the poll returns 1, which is how the waiting library call learns that
    // it should end.
    EXPECT_EQ(DownloadSequences::OnLibraryPoll(self, -1, 0), 1);
    EXPECT_EQ(DownloadSequences::OnLibraryMessage(self, "from the library"), 1);
    EXPECT_EQ(view.lines.back(), (Line{"from the library", LineKind::Plain}));
    // The request is global; left standing, it would abort the first library call of whichever
    // test runs next.
    orvel::platform::ClearAbort();
}

// ---- summary ----

TEST(Summary, PanesFollowTheRecord) {
    CAppData data;
    data.AssignVersion();
    data.m_Program = 0;
    data.m_Verify = 1;
    data.m_CpuLetter = 'x';
    const SummaryPanes start = BuildSummary(data);
    // The order of the panes is fixed, and other tests rely on it by index: 3 is the
    // communication, 4 the mode, 6 the CPU with its version.
    const SummaryPanes expected{" Orvel 1.05",          " no Program",    " Verify ",
                                " Communication: none", " Mode: offline", " 19200 Baud",
                                " Zorva K3x  V:00"};
    EXPECT_EQ(start, expected);

    data.m_Program = 1;
    data.m_Verify = 0;
    EXPECT_EQ(BuildSummary(data)[1], " Program ");
    EXPECT_EQ(BuildSummary(data)[2], " no Verify ");
    // The value 7 stands for one outside the known range and must read as none, just like 0.
    const std::pair<uint8_t, const char*> communication[] = {{0, " Communication: none"},
                                                             {1, " Communication: USB"},
                                                             {2, " Communication: COM"},
                                                             {7, " Communication: none"}};
    for (const auto& [value, text] : communication) {
        data.m_Communication = value;
        EXPECT_EQ(BuildSummary(data)[3], text) << int{value};
    }
    data.m_CpuLetter = '1';
    // The version is shown as two hex digits, so 0xAB reads AB and the 0 of the first summary
    // reads 00.
    data.m_ChipVersion = 0xAB;
    EXPECT_EQ(BuildSummary(data)[6], " Zorva K31  V:AB");
}

TEST(Summary, ChecksumTexts) {
    EXPECT_EQ(ChecksumText(0), "Checksum-Calculation from imported HEX data");
    EXPECT_EQ(ChecksumText(1), "Checksum for Code Development");
    EXPECT_EQ(ChecksumText(2), "Checksum from imported HEX File");
    // An unknown mode gives an empty text and not that of a neighbouring mode.
    EXPECT_EQ(ChecksumText(7), "");
}

TEST(LineColours, KindsAndSwitch) {
    EXPECT_EQ(LineColour(LineKind::Plain, true), 0x000000u);
    EXPECT_EQ(LineColour(LineKind::Success, true), 0x008000u);
    EXPECT_EQ(LineColour(LineKind::Error, true), 0x0000E4u);
    // The second argument switches colours on. With it off, success and error lines fall back to
    // the black of a plain line.
    EXPECT_EQ(LineColour(LineKind::Success, false), 0x000000u);
    EXPECT_EQ(LineColour(LineKind::Error, false), 0x000000u);
}

} // namespace
} // namespace quill::test
