// Runs the built quillmark-cli as a child process: with files or a pipe for its output, or on a
// pseudo-terminal, and with the environment each test names.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace quill::cli::test {

// Variables to set; an empty optional removes the variable.
using Env = std::map<std::string, std::optional<std::string>>;

struct Result {
    int exitCode = -1; // the exit status, or 128 + the signal that ended it
    std::string out;
    std::string err;
};

inline std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

class CliProcess {
  public:
    CliProcess(std::string binary, std::string dir)
        : binary_(std::move(binary)), dir_(std::move(dir)) {}

    // Starts the tool with its output to files and returns its pid; the caller waits for it.
    pid_t Start(const std::vector<std::string>& args, const Env& env) const {
        const pid_t pid = ::fork();
        if (pid == 0) {
            Redirect(::open("/dev/null", O_RDONLY), 0);
            Redirect(::open((dir_ + "/stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
            Redirect(::open((dir_ + "/stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
            Exec(args, env);
        }
        return pid;
    }

    // Output to files; standard input is /dev/null (no terminal).
    Result Run(const std::vector<std::string>& args, const Env& env) const {
        const std::string out = dir_ + "/stdout.txt";
        const std::string err = dir_ + "/stderr.txt";
        const pid_t pid = ::fork();
        if (pid == 0) {
            Redirect(::open("/dev/null", O_RDONLY), 0);
            Redirect(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
            Redirect(::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
            Exec(args, env);
        }
        Result r;
        r.exitCode = Wait(pid);
        r.out = ReadAll(out);
        r.err = ReadAll(err);
        return r;
    }

    // Standard output through a pipe: `onLine` sees each line as it comes and may send a signal
    // to the child (its pid is the second argument).
    template <typename OnLine>
    Result RunWatching(const std::vector<std::string>& args, const Env& env, OnLine onLine) const {
        const std::string err = dir_ + "/stderr.txt";
        int fds[2];
        if (::pipe(fds) != 0) {
            return {};
        }
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(fds[0]);
            Redirect(::open("/dev/null", O_RDONLY), 0);
            Redirect(fds[1], 1);
            Redirect(::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
            Exec(args, env);
        }
        ::close(fds[1]);
        Result r;
        std::string pending;
        char buffer[4096];
        ssize_t got = 0;
        while ((got = ::read(fds[0], buffer, sizeof buffer)) > 0) {
            r.out.append(buffer, static_cast<size_t>(got));
            pending.append(buffer, static_cast<size_t>(got));
            size_t end = 0;
            while ((end = pending.find('\n')) != std::string::npos) {
                onLine(pending.substr(0, end), pid);
                pending.erase(0, end + 1);
            }
        }
        ::close(fds[0]);
        r.exitCode = Wait(pid);
        r.err = ReadAll(err);
        return r;
    }

    // Standard output through a pipe whose reader goes away after `lines` lines, as `| head`
    // does; standard error to a file.
    Result RunClosingOutputAfter(const std::vector<std::string>& args, const Env& env,
                                 size_t lines) const {
        const std::string err = dir_ + "/stderr.txt";
        int fds[2];
        if (::pipe(fds) != 0) {
            return {};
        }
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(fds[0]);
            ::signal(SIGPIPE, SIG_DFL); // as a shell starts it, whatever the test runner set
            Redirect(::open("/dev/null", O_RDONLY), 0);
            Redirect(fds[1], 1);
            Redirect(::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
            Exec(args, env);
        }
        ::close(fds[1]);
        Result r;
        char c = 0;
        size_t seen = 0;
        while (seen < lines && ::read(fds[0], &c, 1) == 1) {
            r.out.push_back(c);
            seen += c == '\n' ? 1 : 0;
        }
        ::close(fds[0]);
        r.exitCode = Wait(pid);
        r.err = ReadAll(err);
        return r;
    }

    // On a pseudo-terminal (standard input, output and error); `answer` is typed once `prompt`
    // shows. Returns everything the terminal showed.
    Result RunOnTerminal(const std::vector<std::string>& args, const Env& env,
                         const std::string& prompt = {}, const std::string& answer = {},
                         const std::function<void()>& beforeAnswer = {}) const {
        int master = -1;
        const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
        if (pid == 0) {
            Exec(args, env);
        }
        Result r;
        if (pid < 0) {
            return r;
        }
        bool answered = prompt.empty();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        char buffer[4096];
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{master, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) {
                continue;
            }
            const ssize_t got = ::read(master, buffer, sizeof buffer);
            if (got <= 0) {
                break; // EIO once the child has closed the terminal
            }
            r.out.append(buffer, static_cast<size_t>(got));
            if (!answered && r.out.find(prompt) != std::string::npos) {
                if (beforeAnswer) {
                    beforeAnswer();
                }
                const ssize_t put = ::write(master, answer.data(), answer.size());
                (void)put;
                answered = true;
            }
        }
        ::close(master);
        r.exitCode = Wait(pid);
        return r;
    }

  private:
    static void Redirect(int fd, int to) {
        if (fd != to) {
            ::dup2(fd, to);
            ::close(fd);
        }
    }

    [[noreturn]] void Exec(const std::vector<std::string>& args, const Env& env) const {
        for (const auto& [name, value] : env) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(binary_.c_str()));
        for (const std::string& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        ::execv(binary_.c_str(), argv.data());
        ::_exit(127);
    }

    static int Wait(pid_t pid) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0) {
            if (errno != EINTR) {
                return -1;
            }
        }
        if (WIFEXITED(status)) {
            return WEXITSTATUS(status);
        }
        return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
    }

    std::string binary_;
    std::string dir_;
};

} // namespace quill::cli::test
