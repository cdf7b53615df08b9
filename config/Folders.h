// Where the program keeps its files. Portable (a build tree, or a folder that holds a
// Quillmark.ini beside the program): everything beside the program. Installed (the program in
// <prefix>/bin, its help page and sample in <prefix>/share/quillmark): the settings file and the
// listing in $XDG_CONFIG_HOME/quillmark/, since the program's folder is not the operator's.
#pragma once

#include "base/OwnPlace.h"
#include "base/SafeOpen.h"

#include <functional>
#include <string>

namespace quill::config {

struct Folders {
    bool installed = false;
    std::string data;   // help page and sample, with its trailing '/' (or empty: current folder)
    std::string config; // settings file and listing, likewise
};

// Looks an environment variable up; nullptr when it is not set.
using EnvLookup = base::EnvLookup;
EnvLookup ProcessEnvironment();

// The folders for a program in `programDir` (with its trailing '/', or empty). `dataFromBin` is
// the data folder relative to the program's folder in an install.
Folders LocateFolders(const std::string& programDir, const std::string& dataFromBin,
                      const EnvLookup& env);
// The same for this build's install layout and the process environment.
Folders LocateFolders(const std::string& programDir);

// $XDG_CONFIG_HOME/quillmark/, or ~/.config/quillmark/ when it is unset or not absolute; empty
// when there is no home folder either. On Windows %APPDATA%\\Quillmark\\.
std::string UserConfigFolder(const EnvLookup& env);

using base::MakeFolders;

} // namespace quill::config
