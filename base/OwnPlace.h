// Where the program is and where its user keeps settings.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace quill::base {

// The program file of this process (/proc/self/exe, GetModuleFileNameW), or empty.
std::string OwnProgramPath();
// The program's arguments in UTF-8, its name first: argv as it is on POSIX; on Windows the wide
// command line, since argv there is in the ANSI code page and loses every other letter.
std::vector<std::string> ProgramArguments(int argc, char** argv);
// The folder separator the system writes ('/' or '\\'); '/' is understood everywhere.
bool IsSeparator(char c);

// Sets or removes a variable of the process's environment, as getenv sees it.
bool SetEnv(const std::string& name, const std::string& value);
bool UnsetEnv(const std::string& name);

// Looks an environment variable up: the process's, or a test's table.
using EnvLookup = std::function<const char*(const char*)>;
// The user's folder for the settings of `program`, ending in the separator: on Linux
// $XDG_CONFIG_HOME/<lowercase program>/ (an absolute value only), else $HOME/.config/..., else
// the account's home; on Windows %APPDATA%\<program>\. Empty when none is known.
std::string UserSettingsFolder(const std::string& program, const EnvLookup& env);
// That folder as a help text names it ("~/.config/quillmark/ (or $XDG_CONFIG_HOME/quillmark/)",
// "%APPDATA%\\Quillmark\\"), and the environment variables it comes from.
std::string UserSettingsFolderHelp(const std::string& program);
std::string UserSettingsFolderVariables();

// The program that opens a file with the handler the user chose for its type, given the file as
// its one argument: the default for the help browser (xdg-open; explorer.exe on Windows).
std::string SystemOpener();

} // namespace quill::base
