// A child for the process tests, written against base only so it runs wherever they do.
//   seam_child exit CODE ARG...  each ARG on a line of its own on standard output, "done" on
//                                standard error, then exit CODE
//   seam_child wait              "ready" on standard output, then wait for a stop: exit 130 on
//                                one, 1 when none came within 20 s
#include "base/OwnPlace.h"
#include "base/Stops.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

std::atomic<bool> g_stopped{false};

void OnStop() {
    g_stopped = true;
}

} // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args = quill::base::ProgramArguments(argc, argv);
    if (args.size() >= 3 && args[1] == "exit") {
        for (std::size_t i = 3; i < args.size(); ++i)
            std::printf("%s\n", args[i].c_str());
        std::fflush(stdout);
        std::fprintf(stderr, "done\n");
        return std::atoi(args[2].c_str());
    }
    if (args.size() == 2 && args[1] == "wait") {
        quill::base::InstallStopHandlers(OnStop, false);
        std::printf("ready\n");
        std::fflush(stdout);
        for (int i = 0; i < 2000 && !g_stopped; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return g_stopped ? 130 : 1;
    }
    return 2;
}
