#include "base/Lock.h"

#include <sys/file.h>

namespace quill::base {

bool TryLockFile(int fd, LockMode mode) {
    return ::flock(fd, (mode == LockMode::kShared ? LOCK_SH : LOCK_EX) | LOCK_NB) == 0;
}

bool WaitLockFile(int fd, LockMode mode) {
    return ::flock(fd, mode == LockMode::kShared ? LOCK_SH : LOCK_EX) == 0;
}

void UnlockFile(int fd) {
    ::flock(fd, LOCK_UN);
}

} // namespace quill::base
