// Files and folders through descriptors, the same calls on every system: names are UTF-8 (on
// Windows opened as wide names), a rename replaces what lies at its target, and a file may be
// removed or renamed while another part of the program still has it open.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace quill::base {

// Opens `path` with <fcntl.h>'s portable flags (O_RDONLY, O_WRONLY, O_RDWR, O_CREAT, O_EXCL,
// O_TRUNC, O_APPEND), never inherited by a child and in binary mode. -1 with errno.
int OpenFile(const std::string& path, int flags, unsigned mode = 0644);
// read/write: what moved, or -1 with errno (EINTR and EAGAIN as they come).
long long ReadSome(int fd, void* buffer, std::size_t size);
long long WriteSome(int fd, const void* data, std::size_t size);
// pread/pwrite: at `offset`, leaving the file position alone.
long long ReadAt(int fd, void* buffer, std::size_t size, std::uint64_t offset);
long long WriteAt(int fd, const void* data, std::size_t size, std::uint64_t offset);
// On the disk before it returns.
bool SyncFile(int fd);
bool TruncateFile(int fd, std::uint64_t size);
bool CloseFile(int fd);
// The size of an open regular file; false with errno for anything else.
bool SizeOfFile(int fd, std::uint64_t* size);
// The same permission bits as the file at `model` (owner, group, others; nothing on Windows).
bool CopyPermissions(int fd, const std::string& model);

// What lies at `path`; kUnknown when it cannot be told (errno says why).
enum class FileKind { kMissing, kRegular, kFolder, kOther, kUnknown };
FileKind KindOf(const std::string& path);
// Whether an open descriptor is a file on disk (which never waits for a reader).
bool IsDiskFile(int fd);
// Waits up to `ms` for room to write on `fd`: 1 room (or a kind of file that cannot tell),
// 0 none yet, -1 failed (errno).
int WaitForRoom(int fd, int ms);
// What a file is now, to tell whether it changed since: its identity, size and modification
// time; empty when it cannot be seen.
std::string FileSnapshot(const std::string& path);
// The characters that end a folder in a path: "/", and on Windows "\\" too.
extern const char kSeparators[];

bool IsRegularFile(const std::string& path);
bool IsFolder(const std::string& path);
bool IsSymlink(const std::string& path);
// Whether this user may write the existing file at `path`.
bool MayWrite(const std::string& path);
// The absolute name with links and "." and ".." resolved, or empty when there is none.
std::string RealPath(const std::string& path);
// The file a symbolic link names, as it is written; empty when `path` is none.
std::string ReadLink(const std::string& path);
bool RemoveFile(const std::string& path);
// Renames `from` to `to`, replacing a file already at `to` in one step.
bool RenameReplacing(const std::string& from, const std::string& to);
// fopen for a UTF-8 name.
std::FILE* OpenStream(const std::string& path, const char* mode);

// The folder for temporary files, ending in the separator: TMPDIR (%TEMP% on Windows), else
// the system's.
std::string TempFolder();
// A new folder of this user's only, `prefix` followed by random letters (mkdtemp), without the
// trailing separator; empty when none can be made.
std::string MakeTempFolder(const std::string& prefix);
// A FIFO at `path`: false where the system has none (Windows), or with errno.
bool MakeFifo(const std::string& path);
// A full disk in miniature, for its tests: no file this process writes may grow beyond `bytes`
// (RLIMIT_FSIZE, the signal ignored), until EndFileSizeLimit. False where the system has no such
// limit (Windows).
bool LimitFileSize(std::uint64_t bytes);
void EndFileSizeLimit();
// The file that reads as empty and takes every write.
const char* NullDevice();
// Whether descriptor `fd` is open.
bool IsOpen(int fd);

} // namespace quill::base
