// The operating system seam's promises, the same on every system: what a POSIX file gives for
// free and Windows does not (a rename over a file, a file removed while open, a name in UTF-8)
// is where a port breaks.
#include "base/Files.h"
#include "base/Loader.h"
#include "base/Lock.h"
#include "base/OwnPlace.h"
#include "base/Process.h"
#include "base/Random.h"
#include "base/SafeOpen.h"
#include "base/Sha256.h"
#include "base/TempFile.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace quill::base {
namespace {

// Checks the base layer's file, lock, temp file, random, hash, program location and child process
// functions against real system calls. The file tests share this fixture, which gives each test a
// randomly named folder and removes it with its contents afterwards. The process tests start the
// helper program at QUILL_SEAM_CHILD and hand it to RunToItsEnd, which drains both pipes before it
// asks for the exit status. Their expectations therefore depend on the helper's argument order,
// its "ready" line and its exit codes.
class SeamFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        unsigned char salt[8];
        ASSERT_TRUE(RandomBytes(salt, sizeof salt));
        std::string name = "quill-seam-";
        // One hex digit per salt byte, taken from its low four bits: 0x3A % 16 is 10, which gives
        // 'a'. Eight digits keep parallel runs out of each other's folders.
        for (unsigned char b : salt)
            name += "0123456789abcdef"[b % 16];
        // The closing slash matters, because Path() appends names to folder_ with no separator of
        // its own.
        folder_ = TempFolder() + name + "/";
        ASSERT_TRUE(MakeFolders(folder_));
    }
    void TearDown() override {
        std::error_code ignored;
        // The folder's name is UTF-8, hence u8path. The error_code overload keeps a failed cleanup
        // from throwing out of TearDown.
        std::filesystem::remove_all(std::filesystem::u8path(folder_), ignored);
    }

    std::string Path(const std::string& name) const { return folder_ + name; }

    static bool Write(const std::string& path, const std::string& text) {
        const int fd = OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC);
        if (fd < 0)
            return false;
        const bool whole =
            WriteSome(fd, text.data(), text.size()) == static_cast<long long>(text.size());
        // CloseFile stands first so that the descriptor is closed even after a short write; the
        // other order would skip it.
        return CloseFile(fd) && whole;
    }
    static std::string Read(const std::string& path) {
        std::FILE* in = OpenStream(path, "rb");
        // A marker instead of an empty string, so a file that can't be opened doesn't compare
        // equal to an empty one.
        if (in == nullptr)
            return "<none>";
        std::string text;
        char block[256];
        for (std::size_t n; (n = std::fread(block, 1, sizeof block, in)) > 0;)
            text.append(block, n);
        std::fclose(in);
        return text;
    }

    std::string folder_;
};

TEST_F(SeamFiles, RenameReplacesAFileThatExists) {
    const std::string target = Path("settings.ini");
    ASSERT_TRUE(Write(target, "old"));
    ASSERT_TRUE(Write(Path("settings.ini.new"), "new"));
    ASSERT_TRUE(RenameReplacing(Path("settings.ini.new"), target));
    EXPECT_EQ(Read(target), "new");
    // The rename has to move the file: a copy would leave the source behind.
    EXPECT_EQ(KindOf(Path("settings.ini.new")), FileKind::kMissing);
    // A second save replaces the first one's file the same way.
    ASSERT_TRUE(Write(Path("settings.ini.new"), "newer"));
    ASSERT_TRUE(RenameReplacing(Path("settings.ini.new"), target));
    EXPECT_EQ(Read(target), "newer");
}

TEST_F(SeamFiles, AFileOpenElsewhereCanBeRemoved) {
    const std::string path = Path("record.jsonl");
    ASSERT_TRUE(Write(path, "line\n"));
    const int fd = OpenFile(path, O_RDONLY);
    ASSERT_GE(fd, 0);
    // The removal happens while fd is still open. The name is checked only after the close, since
    // Windows may keep a deleted file's name until its last handle is gone.
    EXPECT_TRUE(RemoveFile(path));
    EXPECT_TRUE(CloseFile(fd));
    EXPECT_EQ(KindOf(path), FileKind::kMissing);
}

// The folder's literal is split after \xBC because the f of "fstand" is a hex digit and would be
// read as part of the escape.
TEST_F(SeamFiles, NonAsciiNamesRoundTrip) {
    // "Prüfstand Ω" and "firmware-ü.hex" in UTF-8: a folder and a file.
    const std::string folder = Path("Pr\xC3\xBC"
                                    "fstand \xCE\xA9/");
    ASSERT_TRUE(MakeFolders(folder));
    EXPECT_EQ(KindOf(folder), FileKind::kFolder);
    const std::string file = folder + "firmware-\xC3\xBC.hex";
    ASSERT_TRUE(Write(file, ":00000001FF\n"));
    EXPECT_TRUE(IsRegularFile(file));
    EXPECT_EQ(Read(file), ":00000001FF\n");
    std::string why;
    const int fd = OpenRegularFile(file, O_RDONLY, &why);
    ASSERT_GE(fd, 0) << why;
    std::uint64_t size = 0;
    EXPECT_TRUE(SizeOfFile(fd, &size));
    // Eleven characters and one newline. A descriptor in Windows text mode would have written \r\n
    // and made it 13.
    EXPECT_EQ(size, 12u);
    CloseFile(fd);
    // The real path keeps the letters.
    EXPECT_NE(RealPath(file).find("firmware-\xC3\xBC.hex"), std::string::npos) << RealPath(file);
}

TEST_F(SeamFiles, KindsAndRefusals) {
    ASSERT_TRUE(Write(Path("file"), "x"));
    EXPECT_EQ(KindOf(Path("file")), FileKind::kRegular);
    EXPECT_EQ(KindOf(Path("missing")), FileKind::kMissing);
    EXPECT_EQ(KindOf(folder_), FileKind::kFolder);
    std::string why;
    EXPECT_LT(OpenRegularFile(folder_, O_RDONLY, &why), 0);
    EXPECT_EQ(why, "a directory, not a file");
    EXPECT_LT(OpenRegularFile(Path("missing"), O_RDONLY, &why), 0);
    EXPECT_LT(OpenFile(Path("file"), O_WRONLY | O_CREAT | O_EXCL), 0) << "O_EXCL over a file";
}

TEST_F(SeamFiles, ReadsAndWritesAtAnOffsetLeaveThePositionAlone) {
    const std::string path = Path("flash.bin");
    ASSERT_TRUE(Write(path, std::string(16, '\xFF')));
    const int fd = OpenFile(path, O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(WriteAt(fd, "ab", 2, 8), 2);
    char got[4] = {};
    EXPECT_EQ(ReadAt(fd, got, 3, 7), 3);
    // Offset 7 still holds the 0xFF fill, and 8 and 9 hold the two bytes just written. The literal
    // is split because a and b are hex digits too.
    EXPECT_EQ(std::string(got, 3), "\xFF"
                                   "ab");
    EXPECT_EQ(ReadAt(fd, got, 4, 16), 0) << "at the end";
    // Had the reads at an offset moved the position, the last one would have left it at 16 and
    // this would return 0.
    EXPECT_EQ(ReadSome(fd, got, 1), 1);
    EXPECT_EQ(got[0], '\xFF') << "the position is still at the start";
    EXPECT_TRUE(TruncateFile(fd, 4));
    EXPECT_TRUE(SyncFile(fd));
    std::uint64_t size = 0;
    EXPECT_TRUE(SizeOfFile(fd, &size));
    EXPECT_EQ(size, 4u);
    CloseFile(fd);
}

// Two separate opens in one process play the two rivals, so the lock has to belong to the open
// file. A classic POSIX fcntl lock belongs to the process and would be granted to both.
TEST_F(SeamFiles, ALockIsRefusedWhileAnotherHoldsItAndFreeAfterItsClose) {
    const std::string path = Path("dongle.lock");
    ASSERT_TRUE(Write(path, ""));
    const int first = OpenFile(path, O_RDWR);
    const int second = OpenFile(path, O_RDWR);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    ASSERT_TRUE(TryLockFile(first, LockMode::kExclusive));
    EXPECT_FALSE(TryLockFile(second, LockMode::kExclusive));
    EXPECT_FALSE(TryLockFile(second, LockMode::kShared));
    UnlockFile(first);
    EXPECT_TRUE(TryLockFile(second, LockMode::kShared));
    // A shared lock held through the other descriptor is enough to refuse an exclusive one.
    EXPECT_FALSE(TryLockFile(first, LockMode::kExclusive));
    CloseFile(second); // its close ends its lock
    EXPECT_TRUE(WaitLockFile(first, LockMode::kExclusive));
    CloseFile(first);
}

TEST(SeamTempFile, OpensByItsNameWhileOpenAndIsGoneAfterItsClose) {
    std::string name;
    const int fd = OpenPrivateTempFile(&name);
    ASSERT_GE(fd, 0);
    const std::string text = ":00000001FF\n";
    ASSERT_EQ(WriteSome(fd, text.data(), text.size()), static_cast<long long>(text.size()));
    // The library opens it by its name, as it opens any HEX file.
    std::string why;
    const int again = OpenRegularFile(name, O_RDONLY, &why);
    ASSERT_GE(again, 0) << name << ": " << why;
    // Zero-filled and larger than the text, so the bytes read are followed by a terminator when
    // got becomes a string.
    char got[32] = {};
    EXPECT_EQ(ReadSome(again, got, sizeof got), static_cast<long long>(text.size()));
    EXPECT_EQ(std::string(got), text);
    CloseFile(again);
    CloseFile(fd);
    EXPECT_LT(OpenFile(name, O_RDONLY), 0) << name << " outlived its descriptors";
    EXPECT_FALSE(IsRegularFile(name));
}

TEST(SeamRandom, BytesDifferFromDrawToDraw) {
    unsigned char a[32] = {};
    unsigned char b[32] = {};
    ASSERT_TRUE(RandomBytes(a, sizeof a));
    ASSERT_TRUE(RandomBytes(b, sizeof b));
    // Two honest draws of 32 bytes match with a chance of 1 in 2^256, so a failure here means a
    // broken source, not bad luck.
    EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
    EXPECT_NE(std::count(a, a + sizeof a, a[0]), static_cast<long>(sizeof a)) << "constant";
}

TEST(SeamSha256, KnownDigestsWholeAndInPartsAndAfterAReset) {
    std::string why;
    ASSERT_TRUE(Sha256::Available(&why)) << why;
    EXPECT_EQ(Sha256::Of(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    Sha256 sha;
    sha.Update("a");
    sha.Update("bc");
    EXPECT_EQ(Sha256::Hex(sha.Finish()),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    sha.Reset();
    sha.Update(std::string(1000, 'x'));
    // This reset comes with input pending: 1000 bytes are 15 blocks of 64 and 40 bytes over. Both
    // the running state and the buffered rest must go for "abc" to give its own digest again.
    sha.Reset();
    sha.Update("abc");
    EXPECT_EQ(Sha256::Hex(sha.Finish()),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(SeamPlace, TheProgramAndItsCodeShareOneFolder) {
    const std::string self = OwnProgramPath();
    ASSERT_FALSE(self.empty());
    EXPECT_TRUE(IsRegularFile(self));
    // The address of a base function stands for the code it was linked into, whose folder must be
    // a prefix of the program's path.
    const std::string folder = FolderOfCode(reinterpret_cast<const void*>(&OwnProgramPath));
    ASSERT_FALSE(folder.empty());
    EXPECT_EQ(self.substr(0, folder.size()), folder);
    std::string error;
    EXPECT_EQ(LoadLibraryFile(folder + "no-such-library", &error), nullptr);
    EXPECT_NE(error.find("no-such-library"), std::string::npos) << error;
}

// What a child wrote on its two pipes, read to their ends, and how it ended.
struct Ran {
    std::string out;
    std::string err;
    // RunToItsEnd polls only while the state is kRunning, so it relies on a new ChildEnd starting
    // out that way.
    ChildEnd end;
};

// Reads both pipes in turn, because a child blocked on a full pipe that nobody reads would never
// end. One 30 s deadline covers reading and waiting together. onOut receives all output so far,
// not just the newest piece, so a word split over two reads is still found.
Ran RunToItsEnd(ChildProcess& child, const std::function<void(const std::string&)>& onOut = {}) {
    Ran ran;
    // Pointers to the child's own fields, so that marking a pipe closed with -1 also ends the loop
    // below.
    std::vector<int*> open = {&child.out, &child.err};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((child.out >= 0 || child.err >= 0) && std::chrono::steady_clock::now() < deadline) {
        // Rebuilt on each turn from the pipes still open; fds, owners and ready share one index.
        std::vector<int> fds;
        std::vector<int*> owners;
        for (int* fd : open) {
            if (*fd >= 0) {
                fds.push_back(*fd);
                owners.push_back(fd);
            }
        }
        std::vector<bool> ready;
        // The 100 ms limit brings a silent child back to the deadline check.
        if (WaitForPipes(fds, 100, &ready) <= 0)
            continue;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (!ready[i])
                continue;
            char block[256];
            const long long got = ReadSome(fds[i], block, sizeof block);
            // Zero is the end of the pipe and a negative count an error; either way this pipe is
            // finished while the other is read on.
            if (got <= 0) {
                CloseFile(fds[i]);
                *owners[i] = -1;
                continue;
            }
            std::string& to = owners[i] == &child.out ? ran.out : ran.err;
            to.append(block, static_cast<std::size_t>(got));
            if (onOut && owners[i] == &child.out)
                onOut(ran.out);
        }
    }
    // A child can close its pipes shortly before it exits, so its status may lag behind the end of
    // its output.
    while (ran.end.state == ChildEnd::kRunning && std::chrono::steady_clock::now() < deadline) {
        ran.end = PollChild(child);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return ran;
}

std::string Lines(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c != '\r') // a Windows child's text mode
            out += c;
    }
    return out;
}

TEST(SeamProcess, AChildsArgumentsComeBackWholeOnItsPipesWithItsExitCode) {
    // Blanks, quotes and backslashes before a quote are where a command line is misread.
    const std::vector<std::string> args = {"exit",          "7",       "plain",
                                           "two words",     "",        "say \"hi\"",
                                           "back\\slash\\", "end\\\"", "\xC3\xBC"};
    ChildProcess child;
    std::string error;
    ASSERT_TRUE(StartChild(QUILL_SEAM_CHILD, "seam_child", args, &child, &error)) << error;
    // The helper takes "exit" and "7" as its command and code and prints only what follows them.
    const Ran ran = RunToItsEnd(child);
    EXPECT_EQ(Lines(ran.out), "plain\ntwo words\n\nsay \"hi\"\nback\\slash\\\nend\\\"\n\xC3\xBC\n");
    EXPECT_EQ(Lines(ran.err), "done\n");
    EXPECT_EQ(ran.end.state, ChildEnd::kExited);
    EXPECT_EQ(ran.end.code, 7);
}

TEST(SeamProcess, AStartThatFailsSaysSo) {
    ChildProcess child;
    std::string error;
    const bool started =
        StartChild(std::string(QUILL_SEAM_CHILD) + "-missing", "x", {}, &child, &error);
    // Either outcome is accepted, as systems differ in when a missing program is noticed.
    if (started) {
        // POSIX finds out in the child, which ends with 127.
        const Ran ran = RunToItsEnd(child);
        EXPECT_EQ(ran.end.state, ChildEnd::kExited);
        EXPECT_EQ(ran.end.code, 127);
    } else {
        EXPECT_FALSE(error.empty());
    }
}

TEST(SeamProcess, AnInterruptPassedOnStopsTheChildThroughItsHandler) {
    ChildProcess child;
    std::string error;
    ASSERT_TRUE(StartChild(QUILL_SEAM_CHILD, "seam_child", {"wait"}, &child, &error)) << error;
    bool sent = false;
    const Ran ran = RunToItsEnd(child, [&](const std::string& out) {
        // The helper prints "ready" only after installing its handler; an earlier interrupt could
        // end it without one. Since out keeps growing and still contains the word, sent limits
        // this to one interrupt.
        if (!sent && out.find("ready") != std::string::npos) {
            InterruptChild(child);
            sent = true;
        }
    });
    EXPECT_TRUE(sent);
    EXPECT_EQ(ran.end.state, ChildEnd::kExited);
    // Without a stop the helper gives up after 2000 sleeps of 10 ms and returns 1, normally inside
    // the 30 s deadline, so a lost interrupt shows as a wrong code.
    EXPECT_EQ(ran.end.code, 130) << "the child's stop handler ended it";
}

} // namespace
} // namespace quill::base
