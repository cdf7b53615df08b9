// Advisory locks on a whole open file, between processes (flock, LockFileEx). A lock goes with
// the descriptor: closing it ends the lock.
#pragma once

namespace quill::base {

enum class LockMode { kShared, kExclusive };

// Takes the lock if no other process holds one in its way; false at once if one does.
bool TryLockFile(int fd, LockMode mode);
// Takes the lock, waiting for it as long as it takes.
bool WaitLockFile(int fd, LockMode mode);
void UnlockFile(int fd);

} // namespace quill::base
