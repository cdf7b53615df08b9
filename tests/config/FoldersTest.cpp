// Where the program keeps its files: portable beside itself, or installed with the settings under
// the operator's home. Each case builds its folder layout in a temporary tree.
#include "config/Folders.h"
#include "base/Files.h"
#include "config/AppData.h"
#include "platform/Notice.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using quill::config::EnvLookup;

// The map moves into the closure, so the pointers handed out point into strings the lookup itself
// owns. An unset name gives nullptr and a name set to "" gives a pointer to an empty string, which
// keeps the two cases apart.
EnvLookup Env(std::map<std::string, std::string> vars) {
    return [vars = std::move(vars)](const char* name) -> const char* {
        const auto it = vars.find(name);
        return it == vars.end() ? nullptr : it->second.c_str();
    };
}

class FolderTree : public ::testing::Test {
  protected:
    void SetUp() override {
        m_Root = quill::base::MakeTempFolder(quill::base::TempFolder() + "quill_folders_");
        // This check comes before the slash is added: gtest runs TearDown even after a fatal
        // failure here, and a root of "/" would then be what remove_all gets.
        ASSERT_FALSE(m_Root.empty());
        m_Root += "/";
    }
    void TearDown() override { fs::remove_all(m_Root); }

    // An output stream does not create folders, so the parents are made first. The single byte
    // written only makes the file exist.
    void Touch(const std::string& relative) const {
        fs::create_directories(fs::path(m_Root + relative).parent_path());
        std::ofstream(m_Root + relative) << "x";
    }

    std::string m_Root;
};

TEST_F(FolderTree, InstalledOnlyWithTheDataBesideThePrefixAndNoPortableMarker) {
    struct Case {
        const char* name;
        std::vector<std::string> files; // relative to the root
        bool installed;
    };
    // Only the first layout counts as installed. The next two lack the sample file at the data
    // path, and the last two have it but also a marker that means portable: a settings file beside
    // the program or a CMake cache one level up.
    const std::vector<Case> cases = {
        {"an install", {"usr/bin/Quillmark", "usr/share/quillmark/sample.hex"}, true},
        {"a plain folder", {"usr/bin/Quillmark"}, false},
        {"a data folder without its sample",
         {"usr/bin/Quillmark", "usr/share/quillmark/QL_P.html"},
         false},
        {"a settings file beside the program",
         {"usr/bin/Quillmark", "usr/bin/Quillmark.ini", "usr/share/quillmark/sample.hex"},
         false},
        {"a build tree",
         {"usr/bin/Quillmark", "usr/CMakeCache.txt", "usr/share/quillmark/sample.hex"},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty usr, or a marker such as CMakeCache.txt from one case
        // would decide the next.
        fs::remove_all(m_Root + "usr");
        for (const std::string& f : c.files)
            Touch(f);
        // The data path is given relative to this folder: usr/bin/ plus ../share/quillmark is
        // usr/share/quillmark.
        const std::string bin = m_Root + "usr/bin/";
        const auto folders =
            quill::config::LocateFolders(bin, "../share/quillmark", Env({{"HOME", "/home/op"}}));
        EXPECT_EQ(folders.installed, c.installed);
        if (c.installed) {
            // The data folder is expected in canonical form, with the ".." and any link in the
            // temporary path resolved, and with one slash at its end.
            EXPECT_EQ(folders.data, fs::canonical(m_Root + "usr/share/quillmark").string() + "/");
            EXPECT_EQ(folders.config, "/home/op/.config/quillmark/");
        } else {
            // A portable layout uses the program folder exactly as passed in, for both data and
            // settings.
            EXPECT_EQ(folders.data, bin);
            EXPECT_EQ(folders.config, bin);
        }
    }
}

TEST(UserConfigFolder, FollowsXdgConfigHomeWhenAbsoluteElseHome) {
    using quill::config::UserConfigFolder;
    EXPECT_EQ(UserConfigFolder(Env({{"XDG_CONFIG_HOME", "/srv/cfg"}, {"HOME", "/home/op"}})),
              "/srv/cfg/quillmark/");
    // Relative or empty values are not valid for the variable.
    EXPECT_EQ(UserConfigFolder(Env({{"XDG_CONFIG_HOME", "cfg"}, {"HOME", "/home/op"}})),
              "/home/op/.config/quillmark/");
    EXPECT_EQ(UserConfigFolder(Env({{"XDG_CONFIG_HOME", ""}, {"HOME", "/home/op"}})),
              "/home/op/.config/quillmark/");
    // Without HOME the account's home folder.
    const std::string fromAccount = UserConfigFolder(Env({}));
    // The account's home depends on the machine, so only the shape is checked: an absolute path
    // that ends in the fixed suffix.
    EXPECT_EQ(fromAccount.front(), '/');
    EXPECT_TRUE(fromAccount.ends_with("/.config/quillmark/")) << fromAccount;
}

TEST_F(FolderTree, MakeFoldersCreatesTheMissingOnesForTheOwnerOnly) {
    const std::string folder = m_Root + "home/.config/quillmark/";
    ASSERT_TRUE(quill::config::MakeFolders(folder));
    EXPECT_TRUE(fs::is_directory(folder));
    // The comparison is exact, so any group or other permission bit on the last folder fails it.
    EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all);
    EXPECT_TRUE(quill::config::MakeFolders(folder)); // already there
    EXPECT_TRUE(quill::config::MakeFolders(m_Root + "no/trailing/slash"));
    EXPECT_TRUE(fs::is_directory(m_Root + "no/trailing/slash"));

    Touch("file");
    // A plain file stops the call both as a parent of the wanted folder and as the last name in
    // the path.
    EXPECT_FALSE(quill::config::MakeFolders(m_Root + "file/below"));
    EXPECT_FALSE(quill::config::MakeFolders(m_Root + "file"));
}

TEST_F(FolderTree, InstalledRecordKeepsItsFilesInTheConfigFolderNeverBesideTheProgram) {
    std::vector<std::string> notices;
    orvel::platform::SetNoticePresenter(
        [&](std::string_view, std::string_view text) { notices.emplace_back(text); });
    Touch("usr/bin/Quillmark");
    CAppData d;
    // The three folders are set before the Assign calls, because the defaults take the sample and
    // help paths from the data folder and the settings path comes from the config folder.
    d.m_ProgramDir = m_Root + "usr/bin/";
    d.m_DataDir = m_Root + "usr/share/quillmark/";
    d.m_ConfigDir = m_Root + "home/.config/quillmark/";
    d.AssignVersion();
    d.AssignDefaults();
    d.AssignSettingsFile();
    EXPECT_EQ(d.m_HexFile, d.m_DataDir + "sample.hex");
    EXPECT_EQ(d.m_HelpPath, m_Root + "usr/share/quillmark");
    EXPECT_EQ(d.m_SettingsFile, d.m_ConfigDir + "Quillmark.ini");

    // The first start finds no settings and writes the listing, making the folder on the way.
    d.LoadSettings();
    EXPECT_TRUE(fs::exists(d.m_ConfigDir + "QuillIni.txt"));
    d.m_UserNad = 5;
    d.SaveSettings();
    // The presenter refers to the local vector, so it is removed before that vector goes out of
    // scope.
    orvel::platform::SetNoticePresenter(nullptr);
    EXPECT_TRUE(notices.empty());
    EXPECT_TRUE(fs::exists(d.m_ConfigDir + "Quillmark.ini"));
    // The one entry is the program file touched above; a settings file or listing written here
    // would make it two or more.
    EXPECT_EQ(std::distance(fs::directory_iterator(d.m_ProgramDir), fs::directory_iterator()), 1);

    CAppData reloaded = d;
    // The copy already holds 5, so it is changed first; only a real read from the file can bring 5
    // back.
    reloaded.m_UserNad = 127;
    reloaded.LoadSettings();
    EXPECT_EQ(reloaded.m_UserNad, 5);
}

} // namespace
