/* Preloaded by usb-bench ahead of umockdev's library into the command it runs.
 *
 * Opening the USB device nodes named in USB_BENCH_DENY (separated by ':') fails with EACCES, as
 * it does for a user without the udev rule (usb-bench --deny). Root passes every permission
 * check, so a mode on the node file could not show it.
 *
 * umockdev stands a unix socket in for each udev monitor and binds it to "event<fd>" in the
 * testbed, first unlinking whatever was there. Programs started alike (a gang's children) open
 * their monitors on the same descriptor numbers, and libusb opens one for every context, so one
 * program's unlink and bind can fall between another's: that bind fails, libusb cannot start and
 * the dongle's next call fails. Here each monitor gets a name of its own, "event<pid>-<fd>",
 * which the testbed's uevents still reach. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

static int denied(const char* path) {
    const char* list = getenv("USB_BENCH_DENY");
    if (!list || !path)
        return 0;
    const size_t n = strlen(path);
    for (const char* at = list; *at;) {
        const char* end = strchr(at, ':');
        const size_t len = end ? (size_t)(end - at) : strlen(at);
        if (len == n && strncmp(at, path, n) == 0)
            return 1;
        if (!end)
            break;
        at = end + 1;
    }
    return 0;
}

static mode_t mode_of(int flags, va_list ap) {
    const int wants_mode = (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE;
    return wants_mode ? (mode_t)va_arg(ap, int) : 0;
}

typedef int (*open_fn)(const char*, int, ...);
typedef int (*openat_fn)(int, const char*, int, ...);

/* dlsym hands out an object pointer; the copy turns it into the function it names. */
static void* next_symbol(const char* name) {
    return dlsym(RTLD_NEXT, name);
}

/* Every open of a denied node fails as the kernel fails it for a user without the udev rule. */
static int refused(const char* path) {
    if (!denied(path))
        return 0;
    errno = EACCES;
    return 1;
}

static open_fn next_open(const char* name) {
    open_fn next;
    void* symbol = next_symbol(name);
    memcpy(&next, &symbol, sizeof next);
    return next;
}

static openat_fn next_openat(const char* name) {
    openat_fn next;
    void* symbol = next_symbol(name);
    memcpy(&next, &symbol, sizeof next);
    return next;
}

#define FORWARD_OPEN(name)                                                                         \
    int name(const char* path, int flags, ...) {                                                   \
        va_list ap;                                                                                \
        va_start(ap, flags);                                                                       \
        const mode_t mode = mode_of(flags, ap);                                                    \
        va_end(ap);                                                                                \
        return refused(path) ? -1 : next_open(#name)(path, flags, mode);                           \
    }

#define FORWARD_OPENAT(name)                                                                       \
    int name(int dir, const char* path, int flags, ...) {                                          \
        va_list ap;                                                                                \
        va_start(ap, flags);                                                                       \
        const mode_t mode = mode_of(flags, ap);                                                    \
        va_end(ap);                                                                                \
        return refused(path) ? -1 : next_openat(#name)(dir, path, flags, mode);                    \
    }

/* The fortified entries a caller built with _FORTIFY_SOURCE reaches. */
#define FORWARD_OPEN_2(name)                                                                       \
    int name(const char* path, int flags) {                                                        \
        return refused(path) ? -1 : next_open(#name)(path, flags);                                 \
    }

#define FORWARD_OPENAT_2(name)                                                                     \
    int name(int dir, const char* path, int flags) {                                               \
        return refused(path) ? -1 : next_openat(#name)(dir, path, flags);                          \
    }

FORWARD_OPEN(open)
FORWARD_OPEN_2(__open_2)
FORWARD_OPEN_2(__open64_2)
FORWARD_OPEN(open64)
FORWARD_OPENAT(openat)
FORWARD_OPENAT_2(__openat_2)
FORWARD_OPENAT_2(__openat64_2)
FORWARD_OPENAT(openat64)

typedef int (*bind_fn)(int, const struct sockaddr*, socklen_t);

/* The C library's own bind: the next one in line is umockdev's, which would name the socket by
 * its descriptor again. */
static bind_fn libc_bind(void) {
    static bind_fn bind_of_libc;
    if (!bind_of_libc) {
        void* libc = dlopen("libc.so.6", RTLD_LAZY | RTLD_NOLOAD);
        void* symbol = libc ? dlsym(libc, "bind") : NULL;
        memcpy(&bind_of_libc, &symbol, sizeof bind_of_libc);
    }
    return bind_of_libc;
}

/* A netlink address on a unix socket: a udev monitor that umockdev's socket() replaced. */
static int umockdev_monitor(int fd, const struct sockaddr* addr) {
    int domain = 0;
    socklen_t size = sizeof domain;
    return addr && addr->sa_family == AF_NETLINK && getenv("UMOCKDEV_DIR") &&
           getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &size) == 0 && domain == AF_UNIX;
}

/* Declared with glibc's transparent union for the address under _GNU_SOURCE. */
int bind(int fd, __CONST_SOCKADDR_ARG address, socklen_t length) {
    const struct sockaddr* addr = address.__sockaddr__;
    if (umockdev_monitor(fd, addr) && libc_bind()) {
        struct sockaddr_un unix_addr;
        memset(&unix_addr, 0, sizeof unix_addr);
        unix_addr.sun_family = AF_UNIX;
        const int n = snprintf(unix_addr.sun_path, sizeof unix_addr.sun_path, "%s/event%d-%d",
                               getenv("UMOCKDEV_DIR"), (int)getpid(), fd);
        if (n < 0 || (size_t)n >= sizeof unix_addr.sun_path) {
            errno = ENAMETOOLONG;
            return -1;
        }
        unlink(unix_addr.sun_path); /* left by an ended program that had this process id */
        return libc_bind()(fd, (const struct sockaddr*)&unix_addr, sizeof unix_addr);
    }
    bind_fn next;
    void* symbol = next_symbol("bind");
    memcpy(&next, &symbol, sizeof next);
    return next(fd, addr, length);
}
