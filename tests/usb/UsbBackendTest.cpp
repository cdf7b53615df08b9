// The usb backend (libftdi1 over libusb, unchanged) against FTDI dongles emulated at the
// usbdevfs level, in this process.
#include "../link/LinkFixture.h"

#include "Orvel_Core.h"
#include "platform/DongleChoice.h"
#include "platform/Driver.h"
#include "usbbench/Testbed.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>

namespace quill::usbbench::test {
namespace {

using orvel::platform::DeviceHandle;
using orvel::platform::Driver;
using orvel::platform::OpenCause;
namespace pf = orvel::platform;
using Clock = std::chrono::steady_clock;

constexpr const char* kDescription = "Zorva USB-Combi-Downloader";
constexpr const char* kSerial = "81819788";

// Polls and reads the way the link does, at most `chunk` bytes a read, until `want` bytes came
// or the chip stayed quiet for many turns. `largestQueue` gets the most bytes seen waiting.
std::vector<uint8_t> Collect(Driver& usb, DeviceHandle handle, size_t want, uint32_t chunk,
                             uint32_t* largestQueue = nullptr) {
    std::vector<uint8_t> got;
    for (int quiet = 0; got.size() < want && quiet < 50;) {
        uint32_t waiting = 0;
        EXPECT_EQ(usb.GetQueueStatus(handle, &waiting), pf::kOk);
        if (largestQueue)
            *largestQueue = std::max(*largestQueue, waiting);
        if (waiting == 0) {
            ++quiet;
            continue;
        }
        std::vector<uint8_t> part(std::min(waiting, chunk));
        uint32_t n = 0;
        EXPECT_EQ(usb.Read(handle, part.data(), static_cast<uint32_t>(part.size()), &n), pf::kOk);
        EXPECT_EQ(n, part.size());
        got.insert(got.end(), part.begin(), part.begin() + n);
    }
    return got;
}

std::vector<uint8_t> Counting(size_t n) {
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<uint8_t>(i % 251);
    return bytes;
}

class UsbBackendTest : public ::testing::Test {
  protected:
    // A testbed with one dongle per entry of `chips`.
    Testbed& Bench(std::vector<ChipOptions> chips = {ChipOptions{}}) {
        bed.reset();
        bed = std::make_unique<Testbed>();
        for (const ChipOptions& c : chips)
            bed->Add(c);
        return *bed;
    }

    DeviceHandle Open(const char* name = kSerial, uint32_t by = pf::kOpenBySerialNumber) {
        DeviceHandle handle = 0;
        EXPECT_EQ(usb->Open(name, by, &handle), pf::kOk) << name;
        return handle;
    }

    uint32_t Waiting(DeviceHandle handle) {
        uint32_t waiting = 0;
        EXPECT_EQ(usb->GetQueueStatus(handle, &waiting), pf::kOk);
        return waiting;
    }

    std::unique_ptr<Testbed> bed;
    std::unique_ptr<Driver> usb = pf::MakeUsbDriver();
};

TEST_F(UsbBackendTest, OpensByDescriptionOrBySerial) {
    struct Case {
        const char* description; // the dongle's
        const char* name;        // asked for
        uint32_t by;
        uint32_t status;
        OpenCause cause;
    };
    const Case cases[] = {
        {kDescription, kDescription, pf::kOpenByDescription, pf::kOk, OpenCause::kOpened},
        {kDescription, kSerial, pf::kOpenBySerialNumber, pf::kOk, OpenCause::kOpened},
        // Another cable's description: only the serial finds the dongle.
        {"USB <-> Serial Cable", kDescription, pf::kOpenByDescription, pf::kDeviceNotFound,
         OpenCause::kNotAttached},
        {"USB <-> Serial Cable", kSerial, pf::kOpenBySerialNumber, pf::kOk, OpenCause::kOpened},
        {kDescription, "81819789", pf::kOpenBySerialNumber, pf::kDeviceNotFound,
         OpenCause::kNotAttached},
        {kDescription, "Zorva USB-Combi", pf::kOpenByDescription, pf::kDeviceNotFound,
         OpenCause::kNotAttached},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.description) + " / " + c.name);
        ChipOptions chip;
        chip.description = c.description;
        Bench({chip});
        const pf::OpenOutcome outcome = usb->OpenWithCause(c.name, c.by);
        EXPECT_EQ(outcome.status, c.status);
        EXPECT_EQ(outcome.cause, c.cause);
        if (c.status == pf::kOk) {
            EXPECT_EQ(outcome.device, "dongle 81819788 at port 1-1");
            EXPECT_TRUE(bed->Chip(0).Claimed());
            EXPECT_EQ(usb->Close(outcome.handle), pf::kOk);
            EXPECT_FALSE(bed->Chip(0).Claimed());
        }
    }
}

TEST_F(UsbBackendTest, NoDongleAttached) {
    Bench({});
    DeviceHandle handle = 7;
    EXPECT_EQ(usb->Open(kDescription, pf::kOpenByDescription, &handle), pf::kDeviceNotFound);
    EXPECT_EQ(handle, 0u);
    EXPECT_EQ(usb->OpenWithCause(kDescription, pf::kOpenByDescription).cause,
              OpenCause::kNotAttached);
}

TEST_F(UsbBackendTest, ABusyDongleIsReportedInUse) {
    ChipOptions chip;
    chip.busy = true;
    Bench({chip});
    const pf::OpenOutcome outcome = usb->OpenWithCause(kDescription, pf::kOpenByDescription);
    EXPECT_EQ(outcome.status, pf::kDeviceNotOpened);
    EXPECT_EQ(outcome.cause, OpenCause::kInUse);
    EXPECT_EQ(outcome.device, "dongle 81819788 at port 1-1");
    EXPECT_EQ(outcome.line, "dongle 81819788 at port 1-1 is in use by another program");
    EXPECT_EQ(bed->Chip(0).Claims(), 0u);
}

// Each open starts afresh, so a cause from an earlier attempt is never reported for this one;
// only the library's open by serial right after a failed open by description keeps the first
// open's cause, which says more than "not found".
TEST_F(UsbBackendTest, AnOpenForgetsTheCauseOfAnEarlierAttempt) {
    ChipOptions chip;
    chip.busy = true;
    Bench({chip});
    const pf::OpenOutcome busy = usb->OpenWithCause(kDescription, pf::kOpenByDescription);
    EXPECT_NE(busy.line, "");
    const pf::OpenOutcome second = usb->OpenWithCause("81819789", pf::kOpenBySerialNumber);
    EXPECT_EQ(second.status, pf::kDeviceNotFound);
    EXPECT_EQ(second.cause, OpenCause::kInUse);
    EXPECT_EQ(second.line, busy.line);

    Bench({});
    const pf::OpenOutcome fresh = usb->OpenWithCause(kSerial, pf::kOpenBySerialNumber);
    EXPECT_EQ(fresh.status, pf::kDeviceNotFound);
    EXPECT_EQ(fresh.cause, OpenCause::kNotAttached);
}

// The gate keeps the outcome of the last open made through it, whichever backend made it.
TEST_F(UsbBackendTest, TheGateKeepsTheLastOpenOutcome) {
    ChipOptions chip;
    chip.busy = true;
    Bench({chip});
    pf::InstallDriver(usb.get());
    DeviceHandle handle = 0;
    EXPECT_NE(pf::CurrentDriver().Open(kDescription, pf::kOpenByDescription, &handle), pf::kOk);
    EXPECT_EQ(pf::LastOpenOutcome().cause, OpenCause::kInUse);
    EXPECT_EQ(pf::LastOpenOutcome().device, "dongle 81819788 at port 1-1");

    Bench();
    handle = 0;
    EXPECT_EQ(pf::CurrentDriver().Open(kDescription, pf::kOpenByDescription, &handle), pf::kOk);
    EXPECT_EQ(pf::LastOpenOutcome().cause, OpenCause::kOpened);
    EXPECT_EQ(pf::LastOpenOutcome().line, "");
    EXPECT_EQ(pf::CurrentDriver().Close(handle), pf::kOk);
    pf::InstallDriver(nullptr);
}

// An operator's USB-serial cable (an FTDI chip too, with the kernel's serial driver bound) beside
// the dongle: listing, choosing and opening read its descriptors only. Only the dongle opened
// for the run loses its kernel driver and is claimed.
TEST_F(UsbBackendTest, ProbingLeavesOtherDevicesToTheirKernelDriver) {
    ChipOptions dongle;
    dongle.kernelDriver = "ftdi_sio"; // as the kernel binds it to any FT232R
    ChipOptions adapter;
    adapter.serial = "A10KZP3Q";
    adapter.description = "FT232R USB UART";
    adapter.kernelDriver = "ftdi_sio";
    Bench({adapter, dongle});
    FtdiChip& cable = bed->Chip(0);
    FtdiChip& ours = bed->Chip(1);

    std::vector<pf::UsbDongle> listed;
    std::string error;
    ASSERT_TRUE(pf::ListUsbDongles(true, &listed, &error)) << error;
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].description, "FT232R USB UART");
    EXPECT_EQ(listed[1].state, pf::DongleState::Free);
    for (FtdiChip* chip : {&cable, &ours}) {
        EXPECT_EQ(chip->Detaches(), 0u) << chip->Options().serial;
        EXPECT_EQ(chip->Claims(), 0u) << chip->Options().serial;
    }

    // The library's open: by description, and by serial for a dongle of another description.
    DeviceHandle handle = 0;
    EXPECT_EQ(usb->Open("81819789", pf::kOpenBySerialNumber, &handle), pf::kDeviceNotFound);
    handle = Open(kDescription, pf::kOpenByDescription);
    EXPECT_EQ(ours.Claims(), 1u);
    EXPECT_EQ(ours.Detaches(), 1u);
    ASSERT_TRUE(pf::ListUsbDongles(true, &listed, &error)) << error;
    EXPECT_EQ(listed[1].state, pf::DongleState::Busy); // held by this run
    EXPECT_EQ(usb->Close(handle), pf::kOk);

    EXPECT_EQ(cable.Detaches(), 0u);
    EXPECT_EQ(cable.Claims(), 0u);
    EXPECT_TRUE(cable.DriverBound());
}

// A dongle another program has claimed is seen as busy without trying to take it.
TEST_F(UsbBackendTest, ListingTellsABusyDongleWithoutClaimingIt) {
    ChipOptions busy;
    busy.busy = true;
    ChipOptions free;
    free.serial = "81819789";
    Bench({busy, free});
    std::vector<pf::UsbDongle> listed;
    std::string error;
    ASSERT_TRUE(pf::ListUsbDongles(true, &listed, &error)) << error;
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].state, pf::DongleState::Busy);
    EXPECT_EQ(listed[1].state, pf::DongleState::Free);
    EXPECT_EQ(bed->Chip(1).Claims(), 0u);

    // Choosing skips the busy one for the free one.
    const DeviceHandle handle = Open(kDescription, pf::kOpenByDescription);
    EXPECT_EQ(bed->Chip(1).Claims(), 1u);
    EXPECT_EQ(usb->Close(handle), pf::kOk);
}

// The lock folder is shared with other users, who may plant anything at a lock's path.
class DongleLockFolderTest : public UsbBackendTest {
  protected:
    void SetUp() override {
        dir = std::filesystem::temp_directory_path() /
              ("quill_locks_" + std::to_string(::getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir);
        ::setenv("ORVEL_DONGLE_LOCK_DIR", dir.c_str(), 1);
        Bench();
        lock = (dir / "quillmark-dongle-1-1.lock").string();
    }
    void TearDown() override {
        ::unsetenv("ORVEL_DONGLE_LOCK_DIR");
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }

    std::filesystem::path dir;
    std::string lock; // the one dongle's lock, at port 1-1
};

TEST_F(DongleLockFolderTest, APlantedFifoHangsNeitherListNorOpen) {
    ASSERT_EQ(::mkfifo(lock.c_str(), 0666), 0);
    std::vector<pf::UsbDongle> listed;
    std::vector<std::string> notes;
    std::string error;
    auto listing = std::async(std::launch::async, [&] {
        pf::ListUsbDongles(true, &listed, &error, &notes);
        return usb->OpenWithCause(kDescription, pf::kOpenByDescription);
    });
    if (listing.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        // Let the stuck open go, so the test can end and say why (past umockdev's open(),
        // which holds its lock while the stuck one waits).
        const int writer = static_cast<int>(
            ::syscall(SYS_openat, AT_FDCWD, lock.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        listing.wait();
        ::close(writer);
        FAIL() << "a FIFO at the lock path held the listing";
    }
    const pf::OpenOutcome outcome = listing.get();
    EXPECT_EQ(outcome.status, pf::kDeviceNotOpened);
    EXPECT_EQ(outcome.cause, OpenCause::kOther);
    EXPECT_NE(outcome.line.find(lock + " is not a regular file (a FIFO)"), std::string::npos)
        << outcome.line;
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].state, pf::DongleState::Unknown);
    EXPECT_EQ(notes, std::vector<std::string>{outcome.line});
    EXPECT_EQ(bed->Chip(0).Claims(), 0u);
}

TEST_F(DongleLockFolderTest, ASymlinkMakesNoFileAtItsTarget) {
    const std::filesystem::path target = dir / "elsewhere";
    std::filesystem::create_symlink(target, lock);
    const pf::OpenOutcome outcome = usb->OpenWithCause(kDescription, pf::kOpenByDescription);
    EXPECT_EQ(outcome.status, pf::kDeviceNotOpened);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(target)));
    EXPECT_NE(outcome.line.find(lock + " is not a regular file (a symbolic link)"),
              std::string::npos)
        << outcome.line;
    EXPECT_EQ(bed->Chip(0).Claims(), 0u);
}

// Others may see that a dongle is held (read and test the lock), not write into the file.
TEST_F(DongleLockFolderTest, ALockIsReadableByOthersAndWritableByItsOwnerOnly) {
    const mode_t was = ::umask(0);
    const DeviceHandle handle = Open(kDescription, pf::kOpenByDescription);
    ::umask(was);
    struct stat st {};
    ASSERT_EQ(::lstat(lock.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(usb->Close(handle), pf::kOk);
}

TEST_F(UsbBackendTest, TwoDonglesEachAnswersOnItsOwn) {
    ChipOptions first;
    ChipOptions second;
    second.serial = "81819790";
    Bench({first, second});
    for (size_t which : {1u, 0u}) {
        const DeviceHandle handle = Open(bed->Chip(which).Options().serial.c_str());
        const uint8_t status = 0x02;
        uint32_t written = 0;
        ASSERT_EQ(usb->Write(handle, &status, 1, &written), pf::kOk);
        EXPECT_EQ(written, 1u);
        EXPECT_EQ(Collect(*usb, handle, 1, 1), std::vector<uint8_t>{0x04});
        EXPECT_EQ(usb->Close(handle), pf::kOk);
    }
    EXPECT_EQ(bed->Chip(0).BytesOut(), 1u);
    EXPECT_EQ(bed->Chip(1).BytesOut(), 1u);
}

TEST_F(UsbBackendTest, PurgeDropsWhatWaitsInTheChipAndInTheBackend) {
    Bench();
    const DeviceHandle handle = Open();
    const std::vector<uint8_t> banner = Counting(100);

    // Without a purge the bytes are there to read: the check below can fail.
    bed->Chip(0).Inject(banner);
    EXPECT_EQ(Collect(*usb, handle, banner.size(), 512), banner);

    // Waiting in the chip.
    bed->Chip(0).Inject(banner);
    EXPECT_EQ(usb->Purge(handle, pf::kPurgeRx), pf::kOk);
    EXPECT_EQ(Waiting(handle), 0u);

    // Already fetched into the backend's receive queue.
    bed->Chip(0).Inject(banner);
    EXPECT_EQ(Waiting(handle), banner.size());
    EXPECT_EQ(usb->Purge(handle, pf::kPurgeRx | pf::kPurgeTx), pf::kOk);
    EXPECT_EQ(Waiting(handle), 0u);

    // The transmit side alone leaves received bytes alone.
    bed->Chip(0).Inject(banner);
    EXPECT_EQ(usb->Purge(handle, pf::kPurgeTx), pf::kOk);
    EXPECT_EQ(Collect(*usb, handle, banner.size(), 512), banner);
    EXPECT_EQ(usb->Close(handle), pf::kOk);
}

// Which of the chip's buffers each purge resets: the RX side holds what waits to be read, the
// TX side what the host wrote and the chip has not sent yet.
TEST_F(UsbBackendTest, EachPurgeResetsTheSidesItNames) {
    struct Case {
        uint32_t mask;
        uint32_t rx;
        uint32_t tx;
    };
    const Case cases[] = {
        {pf::kPurgeRx, 1, 0},
        {pf::kPurgeTx, 0, 1},
        {pf::kPurgeRx | pf::kPurgeTx, 1, 1},
    };
    Bench();
    const DeviceHandle handle = Open();
    FtdiChip& chip = bed->Chip(0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mask);
        const uint32_t rx = chip.RxResets();
        const uint32_t tx = chip.TxResets();
        EXPECT_EQ(usb->Purge(handle, c.mask), pf::kOk);
        EXPECT_EQ(chip.RxResets() - rx, c.rx);
        EXPECT_EQ(chip.TxResets() - tx, c.tx);
    }
    EXPECT_EQ(usb->Close(handle), pf::kOk);
}

TEST_F(UsbBackendTest, LongRepliesArriveWholeOverManyPacketsAndReads) {
    struct Case {
        size_t bytes;
        uint32_t chunk;
    };
    // 200 bytes: four packets, read 12 at a time as the link does; 1500 bytes: more than one
    // fetch of the backend's receive queue holds.
    for (const Case c : {Case{200, 12}, Case{1500, 400}, Case{3000, 4096}}) {
        SCOPED_TRACE(c.bytes);
        Bench();
        const DeviceHandle handle = Open();
        const std::vector<uint8_t> reply = Counting(c.bytes);
        bed->Chip(0).Inject(reply);
        uint32_t largest = 0;
        EXPECT_EQ(Collect(*usb, handle, reply.size(), c.chunk, &largest), reply);
        EXPECT_GE(bed->Chip(0).InPackets(), (c.bytes + 61) / 62);
        EXPECT_LE(largest, c.bytes);
        EXPECT_EQ(usb->Close(handle), pf::kOk);
    }
}

TEST_F(UsbBackendTest, ASlaveAnswerLongerThanAPacket) {
    Bench();
    {
        auto lock = bed->Chip(0).Lock();
        bed->Chip(0).Bench().dongle.answerLength = 150;
    }
    const DeviceHandle handle = Open();
    const uint8_t request[2] = {0x0B, 0x7D};
    uint32_t written = 0;
    ASSERT_EQ(usb->Write(handle, request, 2, &written), pf::kOk);
    std::vector<uint8_t> expected(150, 0x00);
    std::fill_n(expected.begin(), 9, 0xFE); // no slave had a response ready
    EXPECT_EQ(Collect(*usb, handle, expected.size(), 12), expected);
    EXPECT_EQ(usb->Close(handle), pf::kOk);
}

TEST_F(UsbBackendTest, AnEmptyReadEndsWithTheLatencyTimer) {
    Bench();
    const DeviceHandle handle = Open();
    EXPECT_EQ(bed->Chip(0).Latency(), 16); // the chip's own default
    ASSERT_EQ(usb->SetLatencyTimer(handle, 2), pf::kOk);
    EXPECT_EQ(bed->Chip(0).Latency(), 2);
    const uint32_t emptyBefore = bed->Chip(0).EmptyReads();
    const auto start = Clock::now();
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(Waiting(handle), 0u);
    const auto took = Clock::now() - start;
    EXPECT_EQ(bed->Chip(0).EmptyReads() - emptyBefore, 20u);
    EXPECT_GE(took, std::chrono::milliseconds(40)); // 20 turns of at least 2 ms
    EXPECT_EQ(usb->Close(handle), pf::kOk);
}

TEST_F(UsbBackendTest, AWriteTheDeviceNeverTakesEndsWithinItsTimeLimit) {
    ChipOptions chip;
    chip.stallWrites = true;
    Bench({chip});
    const DeviceHandle handle = Open();
    const uint8_t status = 0x02;
    uint32_t written = 7;
    const auto start = Clock::now();
    EXPECT_EQ(usb->Write(handle, &status, 1, &written), pf::kFailedToWriteDevice);
    const auto took = Clock::now() - start;
    EXPECT_EQ(written, 0u);
    // One byte: a second of grace and about a millisecond of line time.
    EXPECT_GE(took, std::chrono::milliseconds(950));
    EXPECT_LT(took, std::chrono::milliseconds(3000));
    EXPECT_EQ(usb->Close(handle), pf::kOk);
}

// The read time limit set on libftdi (250 ms) ends a read the chip never answers, not even with
// its status packet. The bound leaves room for a loaded machine yet stays well below libftdi's
// own default of five seconds.
TEST_F(UsbBackendTest, AReadTheChipNeverAnswersEndsWithinItsTimeLimit) {
    ChipOptions chip;
    chip.silentReads = true;
    Bench({chip});
    const DeviceHandle handle = Open();
    uint32_t waiting = 7;
    const auto start = Clock::now();
    EXPECT_EQ(usb->GetQueueStatus(handle, &waiting), pf::kIoError);
    const auto took = Clock::now() - start;
    EXPECT_EQ(waiting, 0u);
    EXPECT_GE(took, std::chrono::milliseconds(200));
    EXPECT_LT(took, std::chrono::milliseconds(2000));
    EXPECT_EQ(usb->Close(handle), pf::kOk);
}

// The link on top of the backend: the library's own calls, with the usb backend current.
class UsbLinkTest : public orvel::test::LinkFixture {
  protected:
    void SetUp() override {
        LinkFixture::SetUp();
        pf::InstallDriver(usb.get());
    }

    std::string Status() const { return std::string(text, length); }

    Testbed bed;
    std::unique_ptr<Driver> usb = pf::MakeUsbDriver();
};

TEST_F(UsbLinkTest, UnplugDuringAPageWriteFailsCleanlyAndAReplugWorks) {
    ChipOptions chip;
    bed.Add(chip);
    char variant = 0;
    ASSERT_EQ(OpenDongle(text, &length), 0) << Status();
    EXPECT_EQ(bed.Chip(0).Latency(), 2);
    ASSERT_EQ(InitLinKernel(text, &length, &variant), 0) << Status();
    ASSERT_EQ(ImportHexData(QUILL_SAMPLE_HEX, text, &length), 0) << Status();
    uint32_t highest = 0, bytes = 0, offset = 0;
    uint8_t pages = 0;
    GetImportInfo(&highest, &bytes, &pages, &offset);
    for (uint8_t erased = 0, done = 0; done < pages; done = static_cast<uint8_t>(done + erased))
        ASSERT_EQ(DoPageErase(text, &length, &erased), 0) << Status();
    uint8_t allErased = 0;
    ASSERT_EQ(DoPageWrite(text, &length, &allErased), 0) << Status();

    // The next page's data block is cut off after 1000 of its 5632 bytes.
    bed.Chip(0).UnplugAfterMore(1000);
    const auto start = Clock::now();
    EXPECT_EQ(DoPageWrite(text, &length, &allErased), 1);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(Status(), "Error in Page Data Sequence");
    EXPECT_EQ(orvel::State().LinkUseCount, 0u);
    EXPECT_EQ(orvel::State().DeviceHandle, 0u);
    bed.Unplug(0);
    EXPECT_NE(OpenDongle(text, &length), 0);
    EXPECT_EQ(pf::LastOpenOutcome().cause, OpenCause::kNotAttached);

    bed.Replug(0);
    EXPECT_EQ(OpenDongle(text, &length), 0) << Status();
    EXPECT_EQ(InitLinKernel(text, &length, &variant), 0) << Status();
    notices.clear();
}

} // namespace
} // namespace quill::usbbench::test

int main(int argc, char** argv) {
    // The emulated devices are visible only through umockdev's preload library.
    quill::usbbench::Testbed::EnterPreloadedProcess(argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
