// The terminal the program runs in: whether a stream is one, its width, and a key waited for.
#pragma once

#include <cstdio>

namespace quill::base {

inline constexpr int kStandardInput = 0;
inline constexpr int kStandardOutput = 1;
inline constexpr int kStandardError = 2;

bool IsTerminal(int fd);
bool IsTerminal(std::FILE* stream);
// The columns of the terminal behind `stream`, or 0 when it is none or will not say. On Windows
// the console also learns the escape sequences (VT mode) the program draws with.
int TerminalColumns(std::FILE* stream);
// Waits up to `milliseconds` for input on `fd`: 1 when some can be read, 0 when none came, -1
// with errno.
int WaitForInput(int fd, int milliseconds);
// Standard input, output and error that the starter left closed are opened on the null device,
// so no file the program opens later takes their place.
void OpenMissingStandardStreams();

} // namespace quill::base
