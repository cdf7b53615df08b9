// Every fault the bench can inject, at every exchange of a whole session (Start, Flash, ECU
// Reset), driven through the download sequences. The table of cells is generated from the
// exchanges a download of the matrix file must make; what each cell must show is derived from
// the role of the exchange and the fault, not from a run of the code.
#include "Reference.h"
#include "Rig.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <set>

namespace quill::test {
void PrintTo(const Line& line, std::ostream* os) {
    *os << "[" << static_cast<int>(line.kind) << "] \"" << line.text << "\"";
}
} // namespace quill::test

namespace quill::reliability {
namespace {

namespace fs = std::filesystem;

// ---- the session and its exchanges ----

// Data in pages 0, 1 and 5, a checksum word of its own, programmed over an older firmware.
std::string ThreePagesHex() {
    std::vector<uint8_t> a(16), b(8), c(32), d(16);
    for (size_t i = 0; i < a.size(); ++i)
        a[i] = static_cast<uint8_t>(0x10 + i);
    for (size_t i = 0; i < b.size(); ++i)
        b[i] = static_cast<uint8_t>(0xA0 + i);
    for (size_t i = 0; i < c.size(); ++i)
        c[i] = static_cast<uint8_t>(3 * i);
    for (size_t i = 0; i < d.size(); ++i)
        d[i] = static_cast<uint8_t>(0x80 | i);
    return HexLine(0, 0x0000, a) + "\n" + HexLine(0, 0x07F0, b) + "\n" +
           HexLine(0, 0x07FC, {0x11, 0x22, 0x33, 0x44}) + "\n" + HexLine(0, 0x0800, c) + "\n" +
           HexLine(0, 0x2800, d) + "\n:00000001FF\n";
}

// Page 0 only, so the page-0 pass follows right after page 0's first pass, which sends 510 of
// its 512 data commands. Its first eight bytes are the words of the reserved word and of the
// development checksum word in another order: should data of the page-0 pass ever land at
// 0x7F8 after a lost write request, the page sum alone would not show it.
std::string Page0OnlyHex() {
    return HexLine(0, 0x0000, {0x00, 0x00, 0x40, 0x16, 0xFF, 0xFF, 0xFF, 0xFF}) + "\n" +
           HexLine(0, 0x0010, {1, 2, 3, 4}) + "\n:00000001FF\n";
}

struct MatrixFile {
    const char* name;
    std::string hex;
    int checksumMode;
    RefImport ref;
};

const std::vector<MatrixFile>& MatrixFiles() {
    static const std::vector<MatrixFile> files{
        {"ThreePages", ThreePagesHex(), 0, ReferenceImport(ThreePagesHex())},
        {"Page0Only", Page0OnlyHex(), 1, ReferenceImport(Page0OnlyHex())}};
    return files;
}

std::vector<uint8_t> OlderFirmware() {
    std::vector<uint8_t> flash(kRefImageSize);
    uint32_t x = 0x2545F491;
    for (uint8_t& b : flash) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<uint8_t>(x);
    }
    return flash;
}

enum class Role {
    Status,
    Ident,
    AssignNad,
    ProductId,
    ProductIdAnswer,
    Erase,
    WriteRequest,
    DataBlock,
    Verify,
    ChecksumAnswer,
    Reset,
};

struct Step {
    Role role;
    int page = -1;
    bool page0Pass = false; // the last pass over page 0 with its checksum word
    uint32_t frames = 1;
};

bool IsAnswer(Role r) {
    return r == Role::ProductIdAnswer || r == Role::ChecksumAnswer;
}

std::string Describe(const Step& s) {
    const std::string page = std::to_string(s.page);
    const std::string pass = s.page0Pass ? "Page0Pass" : "Page" + page;
    switch (s.role) {
    case Role::Status:
        return "DongleStatus";
    case Role::Ident:
        return "DongleIdent";
    case Role::AssignNad:
        return "AssignNad";
    case Role::ProductId:
        return "ProductId";
    case Role::ProductIdAnswer:
        return "ProductIdAnswer";
    case Role::Erase:
        return "ErasePage" + page;
    case Role::WriteRequest:
        return pass + "WriteRequest";
    case Role::DataBlock:
        return pass + "Data" + std::to_string(s.frames);
    case Role::Verify:
        return pass + "Verify";
    case Role::ChecksumAnswer:
        return pass + "Checksum";
    case Role::Reset:
        return "Reset";
    }
    return "?";
}

// The exchanges of Start (user NAD assigned), Flash and ECU Reset for an import.
std::vector<Step> SessionScript(const RefImport& ref) {
    std::vector<Step> s{{Role::Status},
                        {Role::Ident},
                        {Role::AssignNad},
                        {Role::ProductId},
                        {Role::ProductIdAnswer}};
    std::vector<int> pages;
    for (uint32_t p = 0; p < kRefPages; ++p)
        if (ref.marked[p])
            pages.push_back(static_cast<int>(p));
    for (int p : pages)
        s.push_back({Role::Erase, p});
    for (int p : pages) {
        s.push_back({Role::WriteRequest, p});
        s.push_back({Role::DataBlock, p, false, p == 0 ? 510u : 512u});
        s.push_back({Role::Verify, p});
        s.push_back({Role::ChecksumAnswer, p});
    }
    s.push_back({Role::WriteRequest, 0, true});
    s.push_back({Role::DataBlock, 0, true, 512});
    s.push_back({Role::Verify, 0, true});
    s.push_back({Role::ChecksumAnswer, 0, true});
    s.push_back({Role::Reset});
    return s;
}

// What the writes to the dongle were, in the script's terms.
std::vector<std::string> DescribeWrites(const std::vector<std::vector<uint8_t>>& writes) {
    std::vector<std::string> out;
    Step last{Role::Status};
    int page0Writes = 0;
    for (const std::vector<uint8_t>& w : writes) {
        Step s{Role::Status};
        if (w.size() == 1 && w[0] == 0x02) {
            s.role = Role::Status;
        } else if (w.size() == 2 && w[0] == 0x03) {
            s.role = Role::Ident;
        } else if (w.size() == 2 && w[0] == 0x0B && w[1] == 0x7D) {
            s = last;
            s.role = last.role == Role::ProductId ? Role::ProductIdAnswer : Role::ChecksumAnswer;
        } else if (w.size() >= 11 && w.size() % 11 == 0 && w[0] == 0x0B && w[1] == 0x3C) {
            s.frames = static_cast<uint32_t>(w.size() / 11);
            s.page0Pass = last.page0Pass;
            switch (w[4]) {
            case 0xB0:
                s.role = Role::AssignNad;
                break;
            case 0xB2:
                s.role = Role::ProductId;
                break;
            case 0x31:
                s.role = w[6] == 0 ? Role::Erase : Role::Verify;
                s.page = w[7];
                break;
            case 0x34:
                s.role = Role::WriteRequest;
                s.page = w[5];
                s.page0Pass = s.page == 0 && ++page0Writes == 2;
                break;
            case 0x36:
                s.role = Role::DataBlock;
                s.page = last.page;
                break;
            case 0x11:
                s.role = Role::Reset;
                break;
            default:
                out.push_back("unknown request");
                continue;
            }
        } else {
            out.push_back("unknown write");
            continue;
        }
        out.push_back(Describe(s));
        last = s;
    }
    return out;
}

// ---- what each cell must show ----

struct Box {
    enum Kind { Exact, DriverText, Checksums } kind = Exact;
    std::string text;
    uint32_t arraySum = 0;
    std::optional<uint32_t> kernelSum; // Checksums: unknown when the answer itself was garbled
};

struct Expect {
    std::string connectFailure;  // library status text; empty: connected
    bool offlineAgain = false;   // the dongle checks failed: m_Online cleared
    bool assignedLine = true;    // "Assigning User NAD 5" shown
    bool identStored = true;     // the dongle identification was read
    bool identAltered = false;   // what was read is not what the dongle holds
    std::string downloadFailure; // library status text; empty: the download completed
    std::string resetText = "No error";
    LineKind resetKind = LineKind::Success;
    std::vector<Box> boxes;    // notices, in order
    bool endedByAbort = false; // only the operator's Abort ends the faulted wait
    bool Completed() const { return connectFailure.empty() && downloadFailure.empty(); }
};

constexpr uint32_t kErasedPageSum = 1024u * 0xFFFF;

// The roles and faults, read from the behaviour each part of the system must have.
Expect ExpectFor(const Step& s, Fault f, const RefImport& ref, const std::vector<uint8_t>& old) {
    Expect e;
    const bool aborted = f == Fault::Silent || f == Fault::Slow;
    const bool noAck = aborted || f == Fault::WrongAck || f == Fault::Unplug;
    const auto box = [&e](const std::string& text) {
        e.boxes.push_back({Box::Exact, text, 0, std::nullopt});
    };
    const auto fails = [&](const char* status, const char* boxText) {
        e.downloadFailure = status;
        if (boxText != nullptr)
            box(boxText);
    };
    const auto connectFails = [&](const char* status, const char* boxText) {
        e.connectFailure = status;
        if (boxText != nullptr)
            box(boxText);
    };
    const uint8_t* imagePage = ref.image.data() + size_t(std::max(s.page, 0)) * kRefPageSize;
    const uint32_t arraySum = ReferencePageSum(imagePage);
    // A page whose programming did not happen as sent: the kernel's sum of what it holds.
    const auto checksumMismatch = [&](uint32_t kernelSum) {
        if (kernelSum == arraySum)
            return; // what the page holds is the image after all
        e.downloadFailure = "CS Error";
        e.boxes.push_back({Box::Checksums, "", arraySum, kernelSum});
    };

    switch (s.role) {
    case Role::Status:
        if (aborted) {
            e.connectFailure = "Aborted waiting for Dongle Status response";
        } else if (f == Fault::WrongAck || f == Fault::Garble) {
            e.connectFailure = "Data Frame Error"; // any byte but 0x04, 0x06 and 0x07
        } else if (f == Fault::Unplug) {
            e.connectFailure = "Can\xB4t send Ini Data";
            e.boxes.push_back({Box::DriverText, "", 0, std::nullopt});
        }
        // A failed dongle check ends the connection before the identification.
        e.offlineAgain = !e.connectFailure.empty();
        e.assignedLine = e.identStored = e.connectFailure.empty();
        break;
    case Role::Ident:
        // A failed identification is not shown and the connection goes on; a damaged one is
        // kept as it came.
        e.identStored = !(aborted || f == Fault::Unplug);
        e.identAltered = f == Fault::WrongAck || f == Fault::Garble;
        if (f == Fault::Unplug) {
            box("Can\xB4t read Dongle Ident");
            // The device stays gone: the Assign NAD request is the first to fail.
            e.assignedLine = false;
            connectFails("Error in Assign NAD Sequence",
                         "Error in Assign NAD Sequence ! \n Download aborted.");
        }
        break;
    case Role::AssignNad:
        if (noAck) {
            e.assignedLine = false;
            connectFails("Error in Assign NAD Sequence",
                         "Error in Assign NAD Sequence ! \n Download aborted.");
        } else if (f == Fault::Garble) {
            // Acknowledged but lost on the bus: the target never took NAD 5, so none of the
            // four product identification requests to NAD 5 is answered.
            connectFails("Error in get kernel info Sequence",
                         "Error in get kernel info Sequence ! \n Download aborted.");
        }
        break;
    case Role::ProductId:
        // Garbled: unanswered, and the variant search comes back to '0' on its fourth request.
        if (noAck)
            connectFails("Error in detect kernel Sequence",
                         "Error in detect kernel Sequence ! \n Download aborted.");
        break;
    case Role::ProductIdAnswer:
        // An answer that never comes is aborted; the abort holds for the rest of the call, so
        // the variant search's next request ends in the same way. A wrong lead byte is not
        // examined.
        if (f == Fault::Silent || f == Fault::Slow)
            connectFails("Error in detect kernel Sequence",
                         "Error in detect kernel Sequence!\n Download aborted.");
        else if (f == Fault::Garble)
            connectFails("Error during init LIN-Kernel",
                         "Error in kernel information ! \n Download aborted.");
        else if (f == Fault::Unplug)
            connectFails("Error in get kernel info Sequence",
                         "Error in get kernel info Sequence ! \n Download aborted.");
        break;
    case Role::Erase:
        if (noAck) {
            fails("Error in Erase Sequence", "Error in Erase Sequence ! \n Download aborted.");
        } else if (f == Fault::Garble) {
            // The page keeps the older firmware and programming can only clear bits of it.
            std::vector<uint8_t> page(kRefPageSize);
            for (uint32_t i = 0; i < kRefPageSize; ++i)
                page[i] = old[size_t(s.page) * kRefPageSize + i] & imagePage[i];
            checksumMismatch(ReferencePageSum(page.data()));
        }
        break;
    case Role::WriteRequest:
        if (s.page0Pass) {
            if (noAck)
                fails("Error in Write CRC Sequence",
                      "Error in Writing CRC Sequence ! \n Download aborted.");
            else if (f == Fault::Garble)
                fails("Page 0 CS error", nullptr); // page 0 lacks its checksum word
        } else if (noAck) {
            fails("Error in Page Write Sequence",
                  "Error in Page Write Sequence ! \n Download aborted.");
        } else if (f == Fault::Garble) {
            checksumMismatch(kErasedPageSum); // the data has no page to go to
        }
        break;
    case Role::DataBlock:
        if (s.page0Pass) {
            if (noAck)
                fails("Error in write page 0 sequence",
                      "Could not write page 0 ! \n Download aborted.");
            else if (f == Fault::Garble)
                fails("Page 0 CS error", nullptr);
        } else if (noAck) {
            fails("Error in Page Data Sequence",
                  "Error in Page Data Sequence ! \n Download aborted.");
        } else if (f == Fault::Garble) {
            checksumMismatch(kErasedPageSum);
        }
        break;
    case Role::Verify:
        // Garbled: the kernel never saw it, so there is no checksum to fetch.
        if (s.page0Pass) {
            if (noAck)
                fails("Error during CS Verify Sequence",
                      "Error during CRC Verify Cmd !\n Download aborted.");
            else if (f == Fault::Garble)
                fails("Error during CS Verify Sequence", "GetLinCS Error ! \n Download aborted.");
        } else if (noAck) {
            fails("Error in Page Verify Sequence",
                  "Error in Page Verify Sequence ! \n Download aborted.");
        } else if (f == Fault::Garble) {
            fails("Error in Check Sequence", "Error in Check Sequence ! \n Download aborted.");
        }
        break;
    case Role::ChecksumAnswer: {
        const bool missing = aborted || f == Fault::NoAnswer || f == Fault::Unplug;
        if (s.page0Pass) {
            if (missing)
                fails("Error during CS Verify Sequence", "GetLinCS Error ! \n Download aborted.");
            else if (f == Fault::Garble)
                fails("Page 0 CS error", nullptr);
        } else if (missing) {
            fails("Error in Check Sequence", "Error in Check Sequence ! \n Download aborted.");
        } else if (f == Fault::Garble) {
            e.downloadFailure = "CS Error";
            e.boxes.push_back({Box::Checksums, "", arraySum, std::nullopt});
        }
        break;
    }
    case Role::Reset:
        // Written without awaiting anything: only a failed write shows.
        if (f == Fault::Unplug) {
            e.resetText = "Error in Reset Sequence";
            e.resetKind = LineKind::Error;
            box("Can\xB4t send Reset Command");
        }
        break;
    }
    e.endedByAbort = aborted && s.role != Role::Reset;
    return e;
}

std::vector<Line> ConnectLines(const Expect& e) {
    std::vector<Line> lines{{"  Building up connection...", LineKind::Plain}};
    if (e.assignedLine)
        lines.push_back({"      Assigning User NAD 5", LineKind::Success});
    if (e.connectFailure.empty())
        lines.push_back({"     Connected to Zorva K30", LineKind::Success});
    else
        lines.push_back({"      " + e.connectFailure, LineKind::Error});
    return lines;
}

std::vector<Line> DownloadLines(const Expect& e, const RefImport& ref) {
    const std::set<std::string> crcFailures{"Error in Write CRC Sequence",
                                            "Error in write page 0 sequence",
                                            "Error during CS Verify Sequence", "Page 0 CS error"};
    std::vector<Line> lines{
        {"  Import HEX Data...", LineKind::Plain},
        {Format("      %u bytes imported from file, %u pages to erase", ref.importedBytes,
                ref.pagesToErase),
         LineKind::Success},
        {Format("     Erasing %u pages of 2k bytes each...", ref.pagesToErase), LineKind::Plain}};
    const auto failed = [&lines, &e] {
        lines.push_back({"      " + e.downloadFailure, LineKind::Error});
        lines.push_back({kPressReset, LineKind::Plain});
        return lines;
    };
    if (e.downloadFailure == "Error in Erase Sequence")
        return failed();
    lines.push_back({"      Erasing complete", LineKind::Success});
    lines.push_back({Format("      Programming %u bytes...", ref.importedBytes), LineKind::Plain});
    if (!e.downloadFailure.empty() && !crcFailures.count(e.downloadFailure))
        return failed();
    lines.push_back({"     Page Programm and Verify complete", LineKind::Success});
    lines.push_back({"      Writing Checksum", LineKind::Plain});
    if (!e.downloadFailure.empty())
        return failed();
    lines.push_back({"      Writing Checksum ok", LineKind::Success});
    lines.push_back({kDownloadDone, LineKind::Plain});
    return lines;
}

std::vector<Line> ResetLines(const Expect& e) {
    return {{"      Send reset to kernel", LineKind::Plain},
            {"      " + e.resetText, e.resetKind},
            {"  For new download", LineKind::Plain},
            {"  ", LineKind::Plain},
            {kPressReset, LineKind::Plain}};
}

// Enabled state of every push button once the session is over.
std::map<int, bool> ButtonsAfter(const Expect& e) {
    std::map<int, bool> b{{kIdBrowse, true},         {kIdConfigure, true}, {kIdStart, true},
                          {kIdExit, true},           {kIdFlash, false},    {kIdReset, false},
                          {kIdReadIdentifier, false}};
    // A download that stopped leaves Read by Identifier as the connection left it.
    if (e.connectFailure.empty() && !e.downloadFailure.empty())
        b[kIdReadIdentifier] = true;
    return b;
}

std::string CheckBoxes(const std::vector<Box>& expected, const std::vector<std::string>& seen) {
    static const std::set<std::string> kDriverTexts{"Invalid Handle",
                                                    "Device not found",
                                                    "Device not opened",
                                                    "IO Error",
                                                    "Insufficient Resources",
                                                    "Invalid Parameter",
                                                    "Invalid Baudrate",
                                                    "Device not opened for Erase",
                                                    "Device not opened for Write",
                                                    "Failed write to Device",
                                                    "EEPROM Read failed",
                                                    "EEPROM Write failed",
                                                    "EEPROM Erase failed",
                                                    "EEPROM not present",
                                                    "EEPROM not programmed",
                                                    "Invalid Arguments",
                                                    "Not supported"};
    std::string all;
    for (const std::string& s : seen)
        all += "\n  " + s;
    if (expected.size() != seen.size())
        return "expected " + std::to_string(expected.size()) + " notices, saw:" + all;
    for (size_t i = 0; i < expected.size(); ++i) {
        const std::string title = "Orvel-Kernel|";
        if (seen[i].rfind(title, 0) != 0)
            return "notice without the library's title:" + all;
        const std::string text = seen[i].substr(title.size());
        const Box& box = expected[i];
        if (box.kind == Box::Exact && text != box.text)
            return "notice " + std::to_string(i) + " should be \"" + box.text + "\":" + all;
        if (box.kind == Box::DriverText && !kDriverTexts.count(text))
            return "notice " + std::to_string(i) + " should be a driver status text:" + all;
        if (box.kind == Box::Checksums) {
            const std::string head = Format("Array CS:%.8X, Kernel:CS:", box.arraySum);
            if (text.rfind(head, 0) != 0 || text.size() != head.size() + 8)
                return "notice " + std::to_string(i) + " should start \"" + head + "\":" + all;
            const std::string kernel = text.substr(head.size());
            if (box.kernelSum && kernel != Format("%.8X", *box.kernelSum))
                return "kernel checksum should be " + Format("%.8X", *box.kernelSum) + ":" + all;
            if (kernel == Format("%.8X", box.arraySum))
                return "a checksum error with equal checksums:" + all;
        }
    }
    return {};
}

// ---- the cells ----

struct Cell {
    size_t file;
    uint32_t index;
    Step step;
    Fault fault;
    std::string name;
};

void PrintTo(const Cell& c, std::ostream* os) {
    *os << c.name;
}

std::vector<Fault> FaultsAt(Role role) {
    // "No answer" is a slave answer of 0xFE bytes; the other replies have no such form.
    if (IsAnswer(role))
        return {Fault::Silent, Fault::WrongAck, Fault::NoAnswer, Fault::Fragment,
                Fault::Garble, Fault::Unplug,   Fault::Slow};
    return {Fault::Silent, Fault::WrongAck, Fault::Fragment,
            Fault::Garble, Fault::Unplug,   Fault::Slow};
}

std::vector<Cell> AllCells() {
    std::vector<Cell> cells;
    for (size_t file = 0; file < MatrixFiles().size(); ++file) {
        const std::vector<Step> script = SessionScript(MatrixFiles()[file].ref);
        for (uint32_t i = 0; i < script.size(); ++i) {
            for (Fault f : FaultsAt(script[i].role)) {
                char prefix[8];
                std::snprintf(prefix, sizeof prefix, "_x%02u_", i);
                cells.push_back({file, i, script[i], f,
                                 MatrixFiles()[file].name + std::string(prefix) +
                                     Describe(script[i]) + "_" + FaultName(f)});
            }
        }
    }
    return cells;
}

class FaultMatrix : public ::testing::TestWithParam<Cell> {
  protected:
    void SetUp() override {
        dir = fs::temp_directory_path() /
              ("quill_matrix_" + std::to_string(::getpid()) + "_" + GetParam().name);
        fs::create_directories(dir);
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
    void RunCell();
    fs::path dir;
};

void FaultMatrix::RunCell() {
    const Cell& c = GetParam();
    const MatrixFile& file = MatrixFiles()[c.file];
    const RefImport& ref = file.ref;
    const std::vector<uint8_t> old = OlderFirmware();
    const Expect e = ExpectFor(c.step, c.fault, ref, old);
    const std::vector<uint8_t> wanted = ExpectedFlashAfter(ref, file.checksumMode, old);

    Rig rig(dir.string());
    rig.bench.kernel.Flash() = old;
    rig.data.m_ChecksumMode = file.checksumMode;
    rig.WriteHex("matrix.hex", file.hex);
    rig.plan = {{c.index, c.fault, 3}};

    const std::vector<Line> connect = rig.Start();
    EXPECT_EQ(connect, ConnectLines(e)) << rig.Dump(connect);
    if (e.connectFailure.empty()) {
        const std::vector<Line> download = rig.Flash();
        EXPECT_EQ(download, DownloadLines(e, ref)) << rig.Dump(download);
        if (e.downloadFailure.empty()) {
            EXPECT_EQ(rig.bench.kernel.Flash(), wanted)
                << "the completed download left a wrong flash";
            const std::vector<Line> reset = rig.Reset();
            EXPECT_EQ(reset, ResetLines(e)) << rig.Dump(reset);
        } else {
            EXPECT_EQ(rig.view.progress, 0);
        }
    }

    // The fault struck the exchange the cell names.
    const std::vector<std::string> writes = DescribeWrites(rig.bench.dongle.Writes());
    ASSERT_GT(writes.size(), c.index);
    EXPECT_EQ(writes[c.index], Describe(c.step));
    EXPECT_EQ(rig.fired, std::vector<uint32_t>{c.index});

    for (const auto& [id, enabled] : ButtonsAfter(e))
        EXPECT_EQ(rig.view.buttons.at(id).enabled, enabled) << "button " << id;
    EXPECT_EQ(rig.data.m_Online, e.connectFailure.empty() ? 1 : 0);
    EXPECT_EQ(rig.data.m_DongleIdentValid, e.identStored ? 1 : 0);
    if (e.identStored) {
        const std::string clean(rig.bench.dongle.ident.begin(), rig.bench.dongle.ident.end());
        EXPECT_EQ(rig.data.m_DongleIdent != clean, e.identAltered);
    }
    if (e.offlineAgain) {
        EXPECT_EQ(rig.view.summary[4], " Mode: offline");
    }
    EXPECT_EQ(CheckBoxes(e.boxes, rig.notices), "");
    EXPECT_EQ(rig.abortsPressed, e.endedByAbort ? 1 : 0) << "the faulted wait needed no abort";
    EXPECT_EQ(rig.RestingFaults(), "");

    // The operator plugs the dongle back in if need be and starts over.
    rig.plan.clear();
    rig.bench.dongle.Replug();
    rig.notices.clear();
    const std::vector<Line> again = rig.Start();
    ASSERT_FALSE(again.empty());
    EXPECT_EQ(again.back(), (Line{"     Connected to Zorva K30", LineKind::Success}))
        << rig.Dump(again);
    const std::vector<Line> download = rig.Flash();
    ASSERT_FALSE(download.empty());
    EXPECT_EQ(download.back().text, kDownloadDone) << rig.Dump(download);
    EXPECT_EQ(rig.bench.kernel.Flash(), wanted)
        << "the download after the fault left a wrong flash";
    EXPECT_TRUE(rig.notices.empty());
    EXPECT_EQ(rig.RestingFaults(), "");
}

TEST_P(FaultMatrix, EndsAsSpecifiedAndTheNextStartWorks) {
    RunCell();
}

std::string CellName(const ::testing::TestParamInfo<Cell>& info) {
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Session, FaultMatrix, ::testing::ValuesIn(AllCells()), CellName);

// The script the cells are generated from is what a clean session sends, write for write.
TEST(FaultMatrixScript, CleanSessionMakesExactlyTheScriptedExchanges) {
    const fs::path dir =
        fs::temp_directory_path() / ("quill_matrix_clean_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    for (const MatrixFile& file : MatrixFiles()) {
        Rig rig(dir.string());
        rig.bench.kernel.Flash() = OlderFirmware();
        rig.data.m_ChecksumMode = file.checksumMode;
        rig.WriteHex("matrix.hex", file.hex);
        rig.Start();
        rig.Flash();
        rig.Reset();
        std::vector<std::string> script;
        for (const Step& s : SessionScript(file.ref))
            script.push_back(Describe(s));
        EXPECT_EQ(DescribeWrites(rig.bench.dongle.Writes()), script) << file.name;
        EXPECT_EQ(rig.bench.kernel.Flash(),
                  ExpectedFlashAfter(file.ref, file.checksumMode, OlderFirmware()))
            << file.name;
        EXPECT_EQ(rig.RestingFaults(), "") << file.name;
    }
    std::error_code ignored;
    fs::remove_all(dir, ignored);
}

// The rig's measure of "no wait outlives an abort": a turn of the same wait after the poll
// callback said stop with nothing waiting counts against the library.
TEST(FaultMatrixRig, CountsAWaitThatGoesOnAfterItWasToldToStop) {
    Rig rig(fs::temp_directory_path().string());
    orvel::platform::RequestAbort();
    EXPECT_EQ(DownloadSequences::OnLibraryPoll(rig.seq.get(), -1, 0), 1);
    EXPECT_EQ(rig.lingeringTurns, 0);
    DownloadSequences::OnLibraryPoll(rig.seq.get(), -1, 0);
    EXPECT_EQ(rig.lingeringTurns, 1);
    ResetBusyState();
}

} // namespace
} // namespace quill::reliability
