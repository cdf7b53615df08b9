// quillmark-station: the gang fixture's window, one tile per dongle, a scan per unit.
#include "app/NoticeBox.h"
#include "config/Folders.h"
#include "runs/gang/Gang.h"
#include "station/StationWindow.h"

#include "base/OwnPlace.h"
#include "base/Process.h"

#include <QApplication>

#include <cstdio>
#include <cstdlib>

// Settles everything that needs no window first: a bad argument ends with status 2 and the help on
// standard error, a help request with status 0. The rest fills one StationSetup with the tool's
// path, the settings file and the states file, and moves it into the window, whose event loop then
// gives the exit status.
int main(int argc, char* argv[]) {
    const std::vector<std::string> args = quill::base::ProgramArguments(argc, argv);
    quill::station::StationSetup setup;
    std::string error;
    bool help = false;
    // The first entry is the program's own name and is skipped; with an empty list begin() + 1
    // would run past the end.
    if (!quill::station::ParseStationArguments({args.begin() + (args.empty() ? 0 : 1), args.end()},
                                               &setup.options, &error, &help)) {
        std::fprintf(stderr, "quillmark-station: %s\n%s", error.c_str(),
                     quill::station::StationHelp().c_str());
        return 2;
    }
    if (help) {
        std::fputs(quill::station::StationHelp().c_str(), stdout);
        return 0;
    }
    QApplication application(argc, argv);
    quill::InstallNoticeBoxes();
    const std::string self = quill::base::OwnProgramPath();
    const size_t slash = self.find_last_of("/\\");
    // The folder keeps its separator because file names are appended to it directly:
    // /opt/q/station gives /opt/q/.
    const std::string dir = slash == std::string::npos ? std::string() : self.substr(0, slash + 1);
    setup.cli = quill::runs::CliBeside(quill::base::OwnProgramForChildren());
    // The station's own settings beside the settings file the runs read.
    std::string folder = quill::config::LocateFolders(dir).config;
    if (const std::string& named = setup.options.settings; !named.empty()) {
        const size_t end = named.find_last_of("/\\");
        folder = end == std::string::npos ? std::string() : named.substr(0, end + 1);
    }
    setup.settingsIni = folder + "quillmark-station.ini";
    if (const char* named = std::getenv("QUILL_STATION_SETTINGS"); named != nullptr && *named) {
        setup.settingsIni = named;
    }
    if (const char* states = std::getenv("QUILL_STATION_STATES"); states != nullptr) {
        setup.statesFile = states;
    }
    quill::station::StationWindow window(std::move(setup));
    window.show();
    return application.exec();
}
