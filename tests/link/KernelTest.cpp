/*
 * Runs the link library's kernel routines against a simulated dongle and kernel and checks what a
 * caller sees: return code, status text, notices, library state and the bytes sent. The fixture
 * installs the bench's dongle as the driver, and Open drops the traffic of the opening, so the
 * recorded writes belong to the routine under test. Tests bend the bench before the call, with
 * another variant, another node or a fault hook that settles the fate of an exchange. Library
 * state lasts through a test, so the order of its calls matters.
 */
#include "LinkFixture.h"
#include "sim/SimBench.h"

#include <string>

namespace orvel::test {
namespace {

using Bytes = std::vector<uint8_t>;

class KernelTest : public LinkFixture {
  protected:
    // The base goes first because it resets the library state and puts its hooks in place. The
    // turn limit counts over the whole test, not per wait: pollTurns goes back to zero only in
    // StopAfterTurns, and once the limit is passed the callback stops every further wait at its
    // first turn.
    void SetUp() override {
        LinkFixture::SetUp();
        platform::InstallDriver(&bench.dongle);
        // A wait for a reply that never comes ends after a generous number of turns.
        StopAfterTurns(10000);
    }
    // A failed ASSERT leaves only this helper, not the test that called it; the counters are then
    // not reset.
    void Open() {
        ASSERT_EQ(OpenDongle(text, &length), 0);
        bench.dongle.ResetCounters();
    }
    // Master request commands the dongle received, as written.
    std::vector<Bytes> Requests() const {
        std::vector<Bytes> out;
        // An 11-byte write is its own length (0x0B), the LIN master request identifier 0x3C, eight
        // data bytes and the checksum. So index 2 is the node address and index 8 the byte that
        // carries the variant.
        for (const Bytes& w : bench.dongle.Writes())
            if (w.size() == 11 && w[0] == 0x0B && w[1] == 0x3C)
                out.push_back(w);
        return out;
    }

    sim::SimBench bench;
};

TEST_F(KernelTest, FindsVariantZeroWithOneRequest) {
    Open();
    char variant = 0;
    EXPECT_EQ(InitLinKernel(text, &length, &variant), 0);
    EXPECT_EQ(Status(), "Init LIN-Kernel ok");
    EXPECT_EQ(variant, '0');
    // The last byte is the inverted sum with carry of the eight data bytes:
    // 7F+06+B2+00+3A+00+30+4D gives EF, and its inverse is 10. A changed data byte needs a new
    // checksum here.
    const std::vector<Bytes> want = {
        {0x0B, 0x3C, 0x7F, 0x06, 0xB2, 0x00, 0x3A, 0x00, 0x30, 0x4D, 0x10}};
    EXPECT_EQ(Requests(), want);
    EXPECT_TRUE(notices.empty());
}

TEST_F(KernelTest, VariantSearchStopsAtTheAnsweringVariant) {
    bench.kernel.variant = '1';
    Open();
    char variant = 0;
    EXPECT_EQ(InitLinKernel(text, &length, &variant), 0);
    EXPECT_EQ(variant, '1');
    EXPECT_EQ(State().ChipVariant, '1');
    const std::vector<Bytes> requests = Requests();
    // One request for '0' that nobody answers, then one for '1'. The ASSERT guards the indexing
    // below.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0][8], 0x30);
    // The variant goes up by one, so the sum becomes F0 and the checksum falls from 10 to 0F.
    EXPECT_EQ(Bytes(requests[1].begin() + 8, requests[1].end()), (Bytes{0x31, 0x4D, 0x0F}));
}

// With no node on the bus the search runs through '0', '1', '2' and ends with '0' once more. The
// caller gets 0xFF as the variant while the state keeps the '0' tried last. Code 2 stands for no
// answer, against 1 for a failed request or a wrong answer.
TEST_F(KernelTest, NoTargetTriesFourVariants) {
    bench.dongle.DetachAll();
    Open();
    char variant = 0;
    EXPECT_EQ(InitLinKernel(text, &length, &variant), 2);
    EXPECT_EQ(Status(), "Error in get kernel info Sequence");
    // Where char is signed, 0xFF reads as -1 and would not equal 0xFF without the cast.
    EXPECT_EQ(static_cast<uint8_t>(variant), 0xFF);
    EXPECT_EQ(State().ChipVariant, '0');
    const std::vector<Bytes> requests = Requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ((Bytes{requests[0][8], requests[1][8], requests[2][8], requests[3][8]}),
              (Bytes{'0', '1', '2', '0'}));
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].text, "Error in get kernel info Sequence ! \n Download aborted.");
}

// A node that answers every slave response with fixed bytes, as a foreign or confused node would.
class FixedAnswerNode : public sim::LinNode {
  public:
    explicit FixedAnswerNode(Bytes answer) : answer_(std::move(answer)) {}
    // Requests are ignored, the address in them too, so the node answers whichever address was
    // asked.
    void OnMasterRequest(const uint8_t*, uint8_t) override {}
    bool OnSlaveResponse(uint8_t data[8]) override {
        // Copies the whole answer into an eight-byte buffer: answer_ must not be longer than
        // eight, and a shorter one leaves the rest of data as it was.
        std::copy(answer_.begin(), answer_.end(), data);
        return true;
    }

  private:
    Bytes answer_;
};

TEST_F(KernelTest, AnswersThatDoNotMatchFailWithD) {
    struct Case {
        const char* name;
        Bytes answer; // NAD PCI RSID D1..D5
    };
    // A positive answer carries the service plus 0x40, here B2+40=F2. The first case has that but
    // 3B where the request asked for 3A; the second is a refusal, 7F followed by the refused
    // service B2.
    const Case cases[] = {
        {"wrong supplier", {0x7F, 0x06, 0xF2, 0x3B, 0x00, 0x30, 0x4D, 0x00}},
        {"negative response", {0x7F, 0x03, 0x7F, 0xB2, 0x12, 0xFF, 0xFF, 0xFF}},
    };
    for (const Case& c : cases) {
        FixedAnswerNode node(c.answer);
        // Takes off the bench's own kernel in the first pass and the previous node in the second,
        // so that one node alone answers.
        bench.dongle.DetachAll();
        bench.dongle.Attach(&node);
        notices.clear();
        Open();
        char variant = 0;
        EXPECT_EQ(InitLinKernel(text, &length, &variant), 1) << c.name;
        EXPECT_EQ(Status(), "Error during init LIN-Kernel") << c.name;
        ASSERT_EQ(notices.size(), 1u);
        EXPECT_EQ(notices[0].text, "Error in kernel information ! \n Download aborted.");
    }
}

// ReadByIdentifier does not look at the response service: it succeeds and hands over the five
// bytes after the third, which here are the refused service B2, the code 12 and filler. Telling a
// refusal from data is left to the caller.
TEST_F(KernelTest, NegativeResponseDataIsPassedOnByReadByIdentifier) {
    FixedAnswerNode node({0x7F, 0x03, 0x7F, 0xB2, 0x12, 0xFF, 0xFF, 0xFF});
    bench.dongle.DetachAll();
    bench.dongle.Attach(&node);
    Open();
    uint8_t data[5] = {};
    EXPECT_EQ(ReadByIdentifier(text, &length, 0, data), 0);
    EXPECT_EQ(Bytes(data, data + 5), (Bytes{0xB2, 0x12, 0xFF, 0xFF, 0xFF}));
}

TEST_F(KernelTest, FailedFirstAndRepeatedRequests) {
    Open();
    char variant = 0;
    // Every exchange is refused, so the very first request fails. Its notice has a space before
    // the exclamation mark and the later failure's has none, which tells the two paths apart.
    bench.dongle.SetFaultHook([](const sim::Exchange&) { return sim::Fault::WrongAck; });
    EXPECT_EQ(InitLinKernel(text, &length, &variant), 1);
    EXPECT_EQ(Status(), "Error in detect kernel Sequence");
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].text, "Error in detect kernel Sequence ! \n Download aborted.");

    // The first request is unanswered, the second is not acknowledged: failure B.
    notices.clear();
    // Slave responses are sorted out first, so they go unanswered whatever their index. The index
    // test then lets the first request through and refuses the next, which is the one for '1'.
    bench.dongle.SetFaultHook([](const sim::Exchange& e) {
        if (e.kind == sim::ExchangeKind::SlaveResponse)
            return sim::Fault::NoAnswer;
        return e.index >= 2 ? sim::Fault::WrongAck : sim::Fault::None;
    });
    bench.dongle.ResetCounters();
    EXPECT_EQ(InitLinKernel(text, &length, &variant), 1);
    EXPECT_EQ(Status(), "Error in detect kernel Sequence");
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].text, "Error in detect kernel Sequence!\n Download aborted.");
    EXPECT_EQ(State().ChipVariant, '1') << "the last tried variant stays";
}

TEST_F(KernelTest, AbortWhileAwaitingAnAnswerCountsAsNoAnswer) {
    Open();
    // The first three answers are too slow: the operator's abort ends each of those waits.
    bench.dongle.slowTurns = 1000000;
    // The count goes up for slave responses only: 1, 2 and 3 are slow, the fourth is normal. That
    // fourth one belongs to the second try of '0', hence four requests and the variant '0'.
    bench.dongle.SetFaultHook([count = 0](const sim::Exchange& e) mutable {
        if (e.kind != sim::ExchangeKind::SlaveResponse)
            return sim::Fault::None;
        return ++count <= 3 ? sim::Fault::Slow : sim::Fault::None;
    });
    // Replaces the fixture's callback, which would go on stopping waits once past its limit. This
    // one stops at every 50th turn, far short of the slow answer, and leaves the fourth wait time
    // to finish.
    SetCallbacks(this, nullptr, [](void* ctx, int32_t, int32_t) {
        auto* self = static_cast<KernelTest*>(ctx);
        return ++self->pollTurns % 50 == 0 ? 1 : 0;
    });
    char variant = 0;
    EXPECT_EQ(InitLinKernel(text, &length, &variant), 0);
    EXPECT_EQ(variant, '0');
    EXPECT_EQ(Requests().size(), 4u);
}

TEST_F(KernelTest, AssignNad) {
    Open();
    EXPECT_EQ(AssignNAD(text, &length, 127), 0);
    EXPECT_EQ(Status(), "No error");
    // Asking for 127 sends nothing and just sets the state.
    EXPECT_TRUE(bench.dongle.Writes().empty());
    EXPECT_EQ(State().ActiveNad, 127);

    bench.dongle.SetFaultHook([](const sim::Exchange&) { return sim::Fault::Silent; });
    EXPECT_EQ(AssignNAD(text, &length, 5), 1);
    EXPECT_EQ(Status(), "Error in Assign NAD Sequence");
    // A failed assignment must leave the old address in force, since the kernel still listens
    // there.
    EXPECT_EQ(State().ActiveNad, 127);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].text, "Error in Assign NAD Sequence ! \n Download aborted.");

    bench.dongle.SetFaultHook(nullptr);
    bench.dongle.ResetCounters();
    EXPECT_EQ(AssignNAD(text, &length, 0x105), 0) << "only the low byte counts";
    EXPECT_EQ(State().ActiveNad, 5);
    EXPECT_EQ(bench.kernel.nad, 5);
    // The request goes to 7F and carries the new address 05 as its last data byte. 0x105 is cut to
    // its low byte, and the sum F2 gives the checksum 0D.
    const std::vector<Bytes> want = {
        {0x0B, 0x3C, 0x7F, 0x06, 0xB0, 0x3A, 0x00, 0x30, 0x4D, 0x05, 0x0D}};
    EXPECT_EQ(Requests(), want);

    // The kernel now answers at its new address only.
    uint8_t data[5] = {};
    EXPECT_EQ(ReadByIdentifier(text, &length, 3, data), 0);
    const auto expected = bench.kernel.OtherIdentifierData(3);
    EXPECT_EQ(Bytes(data, data + 5), Bytes(expected.begin(), expected.end()));
    EXPECT_EQ(Requests().back()[2], 5);

    // The kernel sits at 5, so address 6 gets no answer. The buffer still held the data of the
    // read before, so the zeros show that the routine clears it.
    State().ActiveNad = 6;
    EXPECT_EQ(ReadByIdentifier(text, &length, 0, data), 2);
    EXPECT_EQ(Status(), "Error in Read by Identifier Sequence");
    EXPECT_EQ(Bytes(data, data + 5), Bytes(5, 0));
    EXPECT_EQ(notices.back().text, "Error in Read by Identifier Sequence! \n Download aborted.");
}

TEST_F(KernelTest, ReadByIdentifierZeroIsTheProductIdentification) {
    Open();
    bench.kernel.variant = '2';
    // The request is built from the state's variant, so it has to match the one set in the
    // simulated kernel. The '2' comes back as 32, the third data byte.
    State().ChipVariant = '2';
    uint8_t data[5] = {};
    EXPECT_EQ(ReadByIdentifier(text, &length, 0, data), 0);
    EXPECT_EQ(Bytes(data, data + 5), (Bytes{0x3A, 0x00, 0x32, 0x4D, 0x00}));

    bench.dongle.SetFaultHook([](const sim::Exchange&) { return sim::Fault::WrongAck; });
    EXPECT_EQ(ReadByIdentifier(text, &length, 0, data), 1);
    EXPECT_EQ(notices.back().text, "Error in Read by Identifier Sequence ! \n Download aborted.");
}

TEST_F(KernelTest, ResetRequest) {
    Open();
    ASSERT_EQ(AssignNAD(text, &length, 9), 0);
    bench.dongle.ResetCounters();
    // The kernel is at 9, yet the reset sent to 7F reaches it and puts its address back to 7F.
    State().ActiveNad = 0x7F;
    EXPECT_EQ(DoResetKernel(text, &length), 0);
    EXPECT_EQ(Status(), "No error");
    const std::vector<Bytes> want = {
        {0x0B, 0x3C, 0x7F, 0x02, 0x11, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x6C}};
    EXPECT_EQ(bench.dongle.Writes(), want) << "written directly: no answer is requested";
    EXPECT_EQ(bench.kernel.resets, 1u);
    EXPECT_EQ(bench.kernel.nad, 0x7F);
    EXPECT_EQ(bench.dongle.OpenCount(), 1u);
}

TEST_F(KernelTest, ResetWithoutDongle) {
    // Open is left out, as it would fail without a dongle. The notice shows that clearing the
    // buffers comes before sending, whereas the test below gets past that step and fails at the
    // send.
    bench.dongle.Unplug();
    EXPECT_EQ(DoResetKernel(text, &length), 1);
    EXPECT_EQ(Status(), "Error in Reset Sequence");
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].text, "Can\xB4t clear USB Buffers");
}

TEST_F(KernelTest, UnplugMidWriteFailsTheReset) {
    Open();
    bench.dongle.SetFaultHook([](const sim::Exchange&) { return sim::Fault::Unplug; });
    EXPECT_EQ(DoResetKernel(text, &length), 1);
    EXPECT_EQ(notices.back().text, "Can\xB4t send Reset Command");
}

TEST_F(KernelTest, DongleExportsOnTheBench) {
    EXPECT_EQ(OpenDongle(text, &length), 0);
    EXPECT_EQ(bench.dongle.latencySeen, 2);
    // OpenDongle closes the device again before it returns; the exports below open it for
    // themselves.
    EXPECT_FALSE(bench.dongle.IsOpen());
    EXPECT_EQ(GetDongleStatus(text, &length), 0);
    EXPECT_EQ(Status(), "Dongle Ok");
    EXPECT_EQ(DoReadDongleIdent(1, text, &length), 0);
    EXPECT_EQ(std::string(text, 30),
              std::string(bench.dongle.ident.begin(), bench.dongle.ident.end()));
    bench.dongle.SetFaultHook([](const sim::Exchange&) { return sim::Fault::Fragment; });
    EXPECT_EQ(DoReadDongleIdent(1, text, &length), 0);
    EXPECT_EQ(std::string(text, 30),
              std::string(bench.dongle.ident.begin(), bench.dongle.ident.end()));
}

} // namespace
} // namespace orvel::test
