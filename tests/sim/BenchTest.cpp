// The simulated bench must behave like the hardware it stands for, or every test built on it lies.
#include "sim/SimBench.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

namespace orvel::sim {
namespace {

using Bytes = std::vector<uint8_t>;

uint8_t Checksum(const uint8_t data[8]) {
    unsigned sum = 0;
    for (int i = 0; i < 8; ++i) {
        sum += data[i];
        if (sum > 255)
            sum -= 255;
    }
    return static_cast<uint8_t>(~sum);
}

// Feeds one request straight to the kernel, the way the bus delivers it.
void Send(SimKernel& kernel, Bytes data, bool goodChecksum = true) {
    const uint8_t sum = Checksum(data.data());
    kernel.OnMasterRequest(data.data(), goodChecksum ? sum : static_cast<uint8_t>(sum ^ 1));
}

TEST(SimKernel, FlashBehavesLikeNor) {
    SimKernel kernel;
    Send(kernel, {0x7F, 0x04, 0x34, 3, 0x00, 0x01, 0xFF, 0xFF}); // write page 3
    Send(kernel, {0x7F, 0x05, 0x36, 0x0F, 0xF0, 0x00, 0xAA, 0xFF});
    const size_t base = 3 * kSimPageSize;
    EXPECT_EQ(Bytes(kernel.Flash().begin() + base, kernel.Flash().begin() + base + 4),
              (Bytes{0x0F, 0xF0, 0x00, 0xAA}));

    // Programming again without erase can only clear bits.
    Send(kernel, {0x7F, 0x04, 0x34, 3, 0x00, 0x01, 0xFF, 0xFF});
    Send(kernel, {0x7F, 0x05, 0x36, 0xF0, 0xFF, 0xFF, 0x55, 0xFF});
    EXPECT_EQ(Bytes(kernel.Flash().begin() + base, kernel.Flash().begin() + base + 4),
              (Bytes{0x00, 0xF0, 0x00, 0x00}));

    Send(kernel, {0x7F, 0x06, 0x31, 0xFF, 0x00, 3, 0x00, 0x01}); // erase page 3
    EXPECT_EQ(kernel.PageChecksum(3), 1024u * 0xFFFF);

    // Verify answers the page checksum, least significant byte first.
    kernel.Flash()[base] = 0x00;
    Send(kernel, {0x7F, 0x06, 0x31, 0xFF, 0x01, 3, 0x00, 0x01});
    uint8_t answer[8];
    ASSERT_TRUE(kernel.OnSlaveResponse(answer));
    const uint32_t sum = 1024u * 0xFFFF - 0xFF;
    EXPECT_EQ(Bytes(answer + 3, answer + 7),
              (Bytes{uint8_t(sum), uint8_t(sum >> 8), uint8_t(sum >> 16), uint8_t(sum >> 24)}));
    EXPECT_FALSE(kernel.OnSlaveResponse(answer)) << "a response is given once";
}

TEST(SimKernel, AnyOtherRequestClosesTheWriteSession) {
    SimKernel kernel;
    Send(kernel, {0x7F, 0x04, 0x34, 0, 0x00, 0x01, 0xFF, 0xFF});
    for (int k = 0; k < 510; ++k) // page 0's first pass stops short of its last two words
        Send(kernel, {0x7F, 0x05, 0x36, 0x00, 0x00, 0x00, 0x00, 0xFF});
    Send(kernel, {0x7F, 0x06, 0x31, 0xFF, 0x01, 0, 0x00, 0x01}); // verify
    Send(kernel, {0x7F, 0x05, 0x36, 0x00, 0x00, 0x00, 0x00, 0xFF});
    EXPECT_EQ(Bytes(kernel.Flash().begin() + 0x7F8, kernel.Flash().begin() + 0x800),
              Bytes(8, 0xFF));
}

TEST(SimKernel, IgnoresBadChecksumsAndOtherNodes) {
    SimKernel kernel('0', 0x7F);
    Send(kernel, {0x7F, 0x06, 0xB0, 0x3A, 0x00, 0x30, 0x4D, 0x05}, false);
    EXPECT_EQ(kernel.nad, 0x7F);
    Send(kernel, {0x7F, 0x06, 0xB0, 0x3A, 0x00, 0x31, 0x4D, 0x05}); // another variant
    EXPECT_EQ(kernel.nad, 0x7F);
    Send(kernel, {0x7F, 0x06, 0xB0, 0x3A, 0x00, 0x30, 0x4D, 0x05});
    EXPECT_EQ(kernel.nad, 0x05);

    // Only its own NAD or the wildcard reaches it now; a request for another node drops the
    // pending response, as a new frame on the bus does.
    Send(kernel, {0x05, 0x06, 0xB2, 0x00, 0x3A, 0x00, 0x30, 0x4D});
    Send(kernel, {0x06, 0x06, 0xB2, 0x00, 0x3A, 0x00, 0x30, 0x4D});
    uint8_t answer[8];
    EXPECT_FALSE(kernel.OnSlaveResponse(answer));
    EXPECT_EQ(kernel.ignoredFrames, 2u); // bad checksum, other NAD

    Send(kernel, {0x05, 0x02, 0x11, 0x01, 0xFF, 0xFF, 0xFF, 0xFF});
    EXPECT_EQ(kernel.nad, 0x7F) << "a reset brings back the initial NAD";
}

TEST(SimDongle, BusTimeFollowsTheFrameLayout) {
    EXPECT_EQ(FrameMicros(8), 6458u); // (34 + 90) bits at 19200 baud
    SimBench bench;
    platform::DeviceHandle h = 0;
    ASSERT_EQ(bench.dongle.Open("Zorva USB-Combi-Downloader", platform::kOpenByDescription, &h),
              0u);
    Bytes batch;
    for (int i = 0; i < 3; ++i)
        batch.insert(batch.end(), {0x0B, 0x3C, 0x7F, 0x05, 0x36, 1, 2, 3, 4, 0xFF, 0x00});
    uint32_t written = 0;
    ASSERT_EQ(bench.dongle.Write(h, batch.data(), static_cast<uint32_t>(batch.size()), &written),
              0u);
    EXPECT_EQ(bench.dongle.Clock().busFrames, 3u);
    EXPECT_EQ(bench.dongle.Clock().busMicros, 3 * FrameMicros(8));
    uint32_t waiting = 0;
    ASSERT_EQ(bench.dongle.GetQueueStatus(h, &waiting), 0u);
    EXPECT_EQ(waiting, 1u) << "one acknowledgement for the whole batch";
    bench.dongle.Close(h);
}

TEST(SimDongle, RealTimeHoldsTheReplyWhileTheFramesAreOnTheBus) {
    SimBench bench;
    bench.dongle.realTime = true;
    platform::DeviceHandle h = 0;
    ASSERT_EQ(bench.dongle.Open("81819788", platform::kOpenBySerialNumber, &h), 0u);
    Bytes block;
    for (int i = 0; i < 512; ++i) // a whole page of data commands: 3.3 s of bus time
        block.insert(block.end(), {0x0B, 0x3C, 0x7F, 0x05, 0x36, 1, 2, 3, 4, 0xFF, 0x00});
    uint32_t written = 0;
    ASSERT_EQ(bench.dongle.Write(h, block.data(), static_cast<uint32_t>(block.size()), &written),
              0u);
    uint32_t waiting = 1;
    ASSERT_EQ(bench.dongle.GetQueueStatus(h, &waiting), 0u);
    EXPECT_EQ(waiting, 0u);
    bench.dongle.Close(h);
}

TEST(SimDongle, RealTimeQueriesWaitLikeTheChipsLatencyTimer) {
    using Clock = std::chrono::steady_clock;
    SimBench bench;
    bench.dongle.realTime = true;
    platform::DeviceHandle h = 0;
    ASSERT_EQ(bench.dongle.Open("81819788", platform::kOpenBySerialNumber, &h), 0u);
    ASSERT_EQ(bench.dongle.SetLatencyTimer(h, 2), 0u);
    uint32_t waiting = 0;
    // Nothing on its way: every query takes the latency time.
    auto start = Clock::now();
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(bench.dongle.GetQueueStatus(h, &waiting), 0u);
        EXPECT_EQ(waiting, 0u);
    }
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(20));

    // One frame on the bus: the reply comes after the frame's time, never before. How many turns
    // that takes depends on how late a loaded host wakes the waits, so only the time is held.
    const Bytes frame{0x0B, 0x3C, 0x7F, 0x06, 0xB2, 0x00, 0x3A, 0x00, 0x30, 0x4D, 0x10};
    uint32_t written = 0;
    start = Clock::now();
    ASSERT_EQ(bench.dongle.Write(h, frame.data(), 11, &written), 0u);
    int turns = 0;
    for (waiting = 0; waiting == 0 && turns < 100; ++turns)
        ASSERT_EQ(bench.dongle.GetQueueStatus(h, &waiting), 0u);
    EXPECT_EQ(waiting, 1u);
    EXPECT_GE(Clock::now() - start, std::chrono::microseconds(FrameMicros(8)));

    // A reply already there is handed out without a wait.
    const uint8_t status = 0x02;
    ASSERT_EQ(bench.dongle.Purge(h, platform::kPurgeRx), 0u);
    ASSERT_EQ(bench.dongle.Write(h, &status, 1, &written), 0u);
    ASSERT_EQ(bench.dongle.GetQueueStatus(h, &waiting), 0u);
    EXPECT_EQ(waiting, 1u);
    bench.dongle.Close(h);
}

TEST(SimKernel, PersistsItsFlash) {
    const auto path = std::filesystem::temp_directory_path() / "quill-sim-flash-test.bin";
    std::filesystem::remove(path);
    std::string error;
    {
        SimKernel kernel;
        ASSERT_TRUE(kernel.PersistTo(path.string(), &error)) << error;
        EXPECT_EQ(std::filesystem::file_size(path), kSimFlashSize);
        Send(kernel, {0x7F, 0x04, 0x34, 0, 0x00, 0x01, 0xFF, 0xFF});
        Send(kernel, {0x7F, 0x05, 0x36, 0x12, 0x34, 0x56, 0x78, 0xFF});
        kernel.OnWriteDone();
    }
    SimKernel again;
    ASSERT_TRUE(again.PersistTo(path.string(), &error)) << error;
    EXPECT_EQ(Bytes(again.Flash().begin(), again.Flash().begin() + 4),
              (Bytes{0x12, 0x34, 0x56, 0x78}));

    std::filesystem::resize_file(path, 100);
    SimKernel truncated;
    EXPECT_FALSE(truncated.PersistTo(path.string(), &error));
    EXPECT_NE(error.find("131072"), std::string::npos);
    std::filesystem::remove(path);
}

} // namespace
} // namespace orvel::sim
