// The run procedure on the simulated bench: the target check before anything is erased, the
// attempts with the pause between them, and an abort in that pause.
#include "runs/RunProcedure.h"

#include "../sequences/RecordingView.h"
#include "Orvel_Core.h"
#include "config/AppData.h"
#include "platform/Driver.h"
#include "platform/Notice.h"
#include "platform/Pause.h"
#include "sim/SimBench.h"

#include <gtest/gtest.h>

#include <functional>

namespace quill::runs {
namespace {

// A front-end that keeps what it was shown.
class RecordingFront : public RunFront {
  public:
    // The front keeps only a reference, so the session has to be declared before it and outlive
    // it, as each test below does.
    explicit RecordingFront(RunSession& session) : session_(session) {}
    // An unset function counts as no abort. The test for it comes first because calling an empty
    // std::function throws.
    bool AbortAsked() override { return abort && abort(); }
    void TargetRefused(const std::string& why) override { said.push_back("target: " + why); }
    void UnitRefused(const std::string& why) override { said.push_back("unit: " + why); }
    void StoreLine(const std::string& line) override { said.push_back("store: " + line); }
    void Retrying(int attempt, int attempts) override {
        said.push_back("retry " + std::to_string(attempt) + "/" + std::to_string(attempts));
    }
    // The record is taken from the session at this moment, because the session goes on to describe
    // the next attempt. This lets a test look at a failed attempt after a later one has succeeded.
    void AttemptEnded(int code) override {
        said.push_back("ended " + std::to_string(code));
        ended.push_back(session_.Ended());
    }
    void NextAttempt() override { said.push_back("next"); }

    // Left unset by tests that do not abort.
    std::function<bool()> abort;
    std::vector<std::string> said;
    std::vector<records::RunRecord> ended;

  private:
    RunSession& session_;
};

class ProcedureTest : public ::testing::Test {
  protected:
    // The simulated dongle must be installed before OpenDongle, and the link opened before
    // InitLinKernel, which is given the same text and length. The hooks make platform pauses
    // return at once and drop notices, so no test waits or needs a window.
    void SetUp() override {
        orvel::platform::InstallDriver(&bench.dongle);
        orvel::platform::SetPauseHook([](uint32_t) {});
        orvel::platform::SetNoticePresenter([](std::string_view, std::string_view) {});
        char text[256];
        uint8_t length = 0;
        char variant = 0;
        SetCallbacks(nullptr, nullptr, nullptr);
        ASSERT_EQ(OpenDongle(text, &length), 0);
        ASSERT_EQ(InitLinKernel(text, &length, &variant), 0);
        data.AssignVersion();
        data.AssignDefaults();
        ResetBusyState();
    }
    // The driver pointer leads into bench, a member that is destroyed with the fixture, so it is
    // taken out here before it can dangle.
    void TearDown() override {
        orvel::platform::InstallDriver(nullptr);
        orvel::platform::SetPauseHook(nullptr);
        orvel::platform::SetNoticePresenter(nullptr);
    }

    // With no argument the expected target stays empty, and the tests that use it that way get
    // past the connect to the download.
    RunSetup Setup(std::string expect = {}) const {
        RunSetup setup;
        setup.tool = "test";
        setup.command = "flash";
        setup.expectTarget = std::move(expect);
        return setup;
    }

    // One attempt as the command-line tool makes it: fresh sequences, connect, download.
    int Attempt(RunProcedure& procedure) {
        test::RecordingView view;
        DownloadSequences sequences(view, data);
        int code = procedure.Connect(sequences);
        // A failed connect skips the download and its own code goes back to Attempts, which
        // decides from it whether to try again.
        if (code == kExitOk) {
            code = procedure.Download(sequences, false);
        }
        return code;
    }

    orvel::sim::SimBench bench;
    CAppData data;
};

// The bench answers as 003A:4D30:00, so an expectation of 003A:4D31 differs in the second field.
// Both checks give the same code and each tells the front, hence the same line twice. The erase
// count of 0 shows that the refusal came before the flash was touched.
TEST_F(ProcedureTest, AnotherTargetIsRefusedAtTheConnectAndAgainBeforeTheDownload) {
    RunSession session(Setup("003A:4D31"));
    session.TakeInput(QUILL_SAMPLE_HEX, data.m_ChecksumMode);
    RecordingFront front(session);
    RunProcedure procedure(session, front);
    test::RecordingView view;
    DownloadSequences sequences(view, data);

    EXPECT_EQ(procedure.Connect(sequences), kExitWrongTarget);
    EXPECT_EQ(procedure.CheckConnected(sequences), kExitWrongTarget);
    const std::string why = "target: wrong target: the run is for 003A:4D31, the target is "
                            "003A:4D30:00";
    EXPECT_EQ(front.said, (std::vector<std::string>{why, why}));
    EXPECT_EQ(session.Record().failedStep, "target check");
    EXPECT_EQ(bench.kernel.erases, 0u);
}

TEST_F(ProcedureTest, AFailedAttemptIsTriedAgainWithThePauseLeftOutOfItsDuration) {
    RunSession session(Setup());
    session.TakeInput(QUILL_SAMPLE_HEX, data.m_ChecksumMode);
    RecordingFront front(session);
    RunProcedure procedure(session, front);
    bench.dongle.SetFaultHook(orvel::sim::RefuseAt("erase")); // the first attempt only

    int runs = 0;
    const int code = procedure.Attempts(3, [&] {
        ++runs;
        return Attempt(procedure);
    });

    EXPECT_EQ(code, kExitOk);
    EXPECT_EQ(runs, 2);
    // The order matters: the retry is announced, the failed attempt is closed with 6, the code of
    // the refused erase, and only after the pause comes the next one. The second attempt succeeds
    // and adds no line.
    EXPECT_EQ(front.said, (std::vector<std::string>{"retry 1/3", "ended 6", "next"}));
    // Only the attempt that is followed by another is reported as ended; the successful one is
    // left in the session's record as attempt 2.
    ASSERT_EQ(front.ended.size(), 1u);
    EXPECT_EQ(front.ended[0].attempt, 1);
    EXPECT_EQ(front.ended[0].lastAttempt, false);
    // The simulated download takes no real time; the pause is a second.
    ASSERT_TRUE(front.ended[0].durationS);
    EXPECT_LT(*front.ended[0].durationS, 0.5);
    EXPECT_EQ(session.Record().attempt, 2);
    EXPECT_FALSE(procedure.AbortedBetweenAttempts());
}

TEST_F(ProcedureTest, AnAbortInThePauseEndsTheRunBeforeTheNextAttempt) {
    RunSession session(Setup());
    session.TakeInput(QUILL_SAMPLE_HEX, data.m_ChecksumMode);
    RecordingFront front(session);
    // The list is empty all through the first attempt, so that attempt fails at the erase and is
    // not itself aborted. "retry 1/3" makes the answer true from then on, which places the abort
    // in the pause.
    front.abort = [&front] { return !front.said.empty(); }; // once the retry is announced
    RunProcedure procedure(session, front);
    bench.dongle.SetFaultHook(orvel::sim::RefuseAt("erase"));

    int runs = 0;
    const int code = procedure.Attempts(3, [&] {
        ++runs;
        return Attempt(procedure);
    });

    // The abort replaces the erase failure as the result of the run, although two attempts were
    // left. The missing "next" and the record still at attempt 1 show that no second attempt was
    // begun.
    EXPECT_EQ(code, kExitAborted);
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(procedure.AbortedBetweenAttempts());
    EXPECT_EQ(front.said, (std::vector<std::string>{"retry 1/3", "ended 6"}));
    EXPECT_EQ(session.Record().attempt, 1);
}

TEST_F(ProcedureTest, AFailureThatIsNotRetryableEndsAtOnce) {
    RunSession session(Setup());
    // The file does not exist, so the connect succeeds and the download ends with the import
    // refused. That code is not retryable, as another attempt would meet the same file.
    session.TakeInput("/nonexistent/none.hex", data.m_ChecksumMode);
    RecordingFront front(session);
    RunProcedure procedure(session, front);
    int runs = 0;
    EXPECT_EQ(procedure.Attempts(3,
                                 [&] {
                                     ++runs;
                                     return Attempt(procedure);
                                 }),
              kExitImportRefused);
    EXPECT_EQ(runs, 1);
    // Neither a retry nor an ended attempt is announced when the first failure is final, so the
    // front has heard nothing.
    EXPECT_TRUE(front.said.empty());
}

} // namespace
} // namespace quill::runs
