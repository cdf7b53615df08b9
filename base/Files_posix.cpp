#include "base/Files.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quill::base {

int OpenFile(const std::string& path, int flags, unsigned mode) {
    return ::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
}

long long ReadSome(int fd, void* buffer, std::size_t size) {
    return ::read(fd, buffer, size);
}

long long WriteSome(int fd, const void* data, std::size_t size) {
    return ::write(fd, data, size);
}

long long ReadAt(int fd, void* buffer, std::size_t size, std::uint64_t offset) {
    return ::pread(fd, buffer, size, static_cast<off_t>(offset));
}

long long WriteAt(int fd, const void* data, std::size_t size, std::uint64_t offset) {
    return ::pwrite(fd, data, size, static_cast<off_t>(offset));
}

bool SyncFile(int fd) {
    return ::fsync(fd) == 0;
}

bool TruncateFile(int fd, std::uint64_t size) {
    return ::ftruncate(fd, static_cast<off_t>(size)) == 0;
}

bool CloseFile(int fd) {
    return ::close(fd) == 0;
}

bool SizeOfFile(int fd, std::uint64_t* size) {
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return false;
    if (!S_ISREG(st.st_mode)) {
        errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return false;
    }
    *size = static_cast<std::uint64_t>(st.st_size);
    return true;
}

bool CopyPermissions(int fd, const std::string& model) {
    struct stat st {};
    return ::stat(model.c_str(), &st) == 0 && ::fchmod(fd, st.st_mode & 07777) == 0;
}

const char kSeparators[] = "/";

FileKind KindOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return errno == ENOENT ? FileKind::kMissing : FileKind::kUnknown;
    if (S_ISREG(st.st_mode))
        return FileKind::kRegular;
    return S_ISDIR(st.st_mode) ? FileKind::kFolder : FileKind::kOther;
}

bool IsDiskFile(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

int WaitForRoom(int fd, int ms) {
    pollfd p{fd, POLLOUT, 0};
    const int ready = ::poll(&p, 1, ms);
    return ready < 0 ? -1 : ready > 0 ? 1 : 0;
}

std::string FileSnapshot(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return {};
    return std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" +
           std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
}

bool IsRegularFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool IsFolder(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsSymlink(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool MayWrite(const std::string& path) {
    return ::access(path.c_str(), W_OK) == 0;
}

std::string RealPath(const std::string& path) {
    char* real = ::realpath(path.c_str(), nullptr);
    std::string out = real != nullptr ? real : "";
    std::free(real);
    return out;
}

std::string ReadLink(const std::string& path) {
    char target[PATH_MAX];
    const ssize_t length = ::readlink(path.c_str(), target, sizeof target);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target)
        return {};
    return std::string(target, static_cast<std::size_t>(length));
}

bool RemoveFile(const std::string& path) {
    return ::unlink(path.c_str()) == 0;
}

bool RenameReplacing(const std::string& from, const std::string& to) {
    return ::rename(from.c_str(), to.c_str()) == 0;
}

std::FILE* OpenStream(const std::string& path, const char* mode) {
    return std::fopen(path.c_str(), mode);
}

std::string TempFolder() {
    const char* dir = std::getenv("TMPDIR");
    std::string folder = dir != nullptr && *dir != '\0' ? dir : "/tmp";
    if (folder.back() != '/')
        folder += '/';
    return folder;
}

std::string MakeTempFolder(const std::string& prefix) {
    std::string pattern = prefix + "XXXXXX";
    return ::mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
}

bool MakeFifo(const std::string& path) {
    return ::mkfifo(path.c_str(), 0600) == 0;
}

namespace {
rlimit g_sizeLimit{};
void (*g_sizeSignal)(int) = SIG_DFL;
} // namespace

bool LimitFileSize(std::uint64_t bytes) {
    if (::getrlimit(RLIMIT_FSIZE, &g_sizeLimit) != 0)
        return false;
    g_sizeSignal = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = g_sizeLimit;
    small.rlim_cur = static_cast<rlim_t>(bytes);
    return ::setrlimit(RLIMIT_FSIZE, &small) == 0;
}

void EndFileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &g_sizeLimit);
    std::signal(SIGXFSZ, g_sizeSignal);
}

const char* NullDevice() {
    return "/dev/null";
}

bool IsOpen(int fd) {
    return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF;
}

} // namespace quill::base
