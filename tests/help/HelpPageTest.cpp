// The help page's troubleshooting covers every reason a firmware file can be refused for: a new
// refusal without a row in the page fails here.
#include "base/Files.h"
#include "base/SafeOpen.h"
#include "base/Utf8.h"
#include "hex/Hex.h"
#include "sequences/Sequences.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Blanks of any kind and length as one space, with none at either end.
std::string Collapsed(std::string_view text) {
    std::string out;
    bool blank = false;
    for (const char c : text) {
        if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
            blank = true;
            continue;
        }
        if (blank && !out.empty()) {
            out.push_back(' ');
        }
        blank = false;
        out.push_back(c);
    }
    return out;
}

// The text a browser shows for the page's HTML (UTF-8): tags left out, the entities it uses
// replaced, blanks collapsed.
std::string ShownText(std::string_view html) {
    static const std::pair<std::string_view, std::string_view> kEntities[] = {
        {"&acute;", "\xC2\xB4"},
        {"&nbsp;", " "},
        {"&ndash;", "\xE2\x80\x93"},
        {"&hellip;", "\xE2\x80\xA6"},
        {"&lt;", "<"},
        {"&gt;", ">"},
        {"&quot;", "\""},
        {"&amp;", "&"},
    };
    std::string text;
    for (size_t i = 0; i < html.size();) {
        if (html[i] == '<') {
            const size_t end = html.find('>', i);
            i = end == std::string_view::npos ? html.size() : end + 1;
            continue;
        }
        bool replaced = false;
        if (html[i] == '&') {
            for (const auto& [entity, shown] : kEntities) {
                if (html.substr(i, entity.size()) == entity) {
                    text += shown;
                    i += entity.size();
                    replaced = true;
                    break;
                }
            }
        }
        if (!replaced) {
            text.push_back(html[i++]);
        }
    }
    return Collapsed(text);
}

class HelpPage : public ::testing::Test {
  protected:
    void SetUp() override {
        std::ifstream in(QUILL_HELP_PAGE);
        ASSERT_TRUE(in) << QUILL_HELP_PAGE;
        std::ostringstream html;
        html << in.rdbuf();
        const std::string page = html.str();
        const size_t trouble = page.find("<h2 id=\"trouble\">");
        ASSERT_NE(trouble, std::string::npos) << "no troubleshooting section";
        troubleshooting_ = ShownText(std::string_view(page).substr(trouble));
    }

    // A text the program shows (Latin-1) has its row in the troubleshooting section.
    void ExpectRow(std::string_view latin1) const {
        const std::string shown = Collapsed(quill::base::Latin1ToUtf8(latin1));
        EXPECT_NE(troubleshooting_.find(shown), std::string::npos)
            << "no row in the help page's troubleshooting for \"" << shown << "\"";
    }

    std::string troubleshooting_;
};

TEST_F(HelpPage, EveryRefusalOfTheFileReadersHasItsRow) {
    int refusals = 0;
    for (int value = 1; value < 256; ++value) {
        const std::string_view text =
            orvel::hex::RefusalText(static_cast<orvel::hex::Refusal>(value));
        if (!text.empty()) {
            ++refusals;
            ExpectRow(text);
        }
    }
    EXPECT_GT(refusals, 0);
}

TEST_F(HelpPage, TheDownloadsOwnRefusalsHaveTheirRows) {
    ExpectRow(quill::kNoDataLine);
    ExpectRow("Address in HEX-file out of range, file value 0x");
    // runs/Input: no private file for the Intel HEX text of another format.
    ExpectRow("No room for the Intel HEX text of this");
    ExpectRow("--base takes an address below 0x20000, decimal or 0x hex");
}

// What quillmark-cli adds when the named file cannot be opened as a file at all.
TEST_F(HelpPage, WhyAFileCannotBeOpenedIsExplained) {
    const fs::path dir =
        fs::temp_directory_path() / ("help-page-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir);
    const std::string fifo = (dir / "fifo").string();
    std::vector<std::string> paths = {dir.string()};
    if (quill::base::MakeFifo(fifo)) {
        paths.push_back(fifo);
    }
    for (const std::string& path : paths) {
        std::string why;
        const int fd = quill::base::OpenRegularFile(path, O_RDONLY, &why);
        EXPECT_LT(fd, 0) << path;
        if (fd >= 0) {
            quill::base::CloseFile(fd);
        }
        ExpectRow(why);
    }
    fs::remove_all(dir);
}

} // namespace
