#include "base/Lock.h"

#include "base/WideText_windows.h"

#include <io.h>

namespace quill::base {
namespace {

bool Lock(int fd, LockMode mode, bool wait) {
    OVERLAPPED whole{};
    DWORD flags = mode == LockMode::kExclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0;
    if (!wait)
        flags |= LOCKFILE_FAIL_IMMEDIATELY;
    return ::LockFileEx(reinterpret_cast<HANDLE>(::_get_osfhandle(fd)), flags, 0, MAXDWORD,
                        MAXDWORD, &whole) != 0;
}

} // namespace

bool TryLockFile(int fd, LockMode mode) {
    return Lock(fd, mode, false);
}

bool WaitLockFile(int fd, LockMode mode) {
    return Lock(fd, mode, true);
}

void UnlockFile(int fd) {
    OVERLAPPED whole{};
    ::UnlockFileEx(reinterpret_cast<HANDLE>(::_get_osfhandle(fd)), 0, MAXDWORD, MAXDWORD, &whole);
}

} // namespace quill::base
