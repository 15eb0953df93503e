// SPDX-License-Identifier: MIT
// Process runner for the end-to-end tests.
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace process {
namespace {

// Starts a program in a forked child with its standard streams rewired, then feeds it input and
// gathers its output through pipes. A start sets up the pipes and forks; the child redirects its
// descriptors and executes the program, while the parent keeps the opposite ends. A full run polls
// those ends in one loop, so neither side can block the other on a full pipe, and reaps the child
// last. A test that drives the pipes itself calls the start, the bounded read and the wait
// separately.
void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string(what) + " failed");
}

// Puts `path` opened with `flags` on descriptor `fd`, or closes fd when there is no path.
void place(int fd, const char* path, int flags) {
    if (path == nullptr) {
        close(fd);
        return;
    }
    int opened = open(path, flags, 0644);
    dup2(opened, fd);
    close(opened);
}

[[noreturn]] void exec_child(const std::string& program, const options& opts, int in_fd, int out_fd, int err_fd) {
    // An ignored signal stays ignored across execv, so the SIG_IGN that start sets in the parent
    // is undone here.
    signal(SIGPIPE, SIG_DFL);
    dup2(err_fd, STDERR_FILENO);
    switch (opts.in) {
    case input::bytes: dup2(in_fd, STDIN_FILENO); break;
    case input::closed: place(STDIN_FILENO, nullptr, 0); break;
    case input::directory: place(STDIN_FILENO, "/", O_RDONLY | O_DIRECTORY); break;
    case input::file: place(STDIN_FILENO, opts.file.c_str(), O_RDONLY); break;
    }
    switch (opts.out) {
    case output::pipe: dup2(out_fd, STDOUT_FILENO); break;
    case output::closed: place(STDOUT_FILENO, nullptr, 0); break;
    case output::dev_full: place(STDOUT_FILENO, "/dev/full", O_WRONLY); break;
    case output::file:
        // Without O_CREAT or O_TRUNC the file must already exist, and old bytes that the program
        // does not write over stay in it.
        place(STDOUT_FILENO, (opts.out_file.empty() ? opts.file : opts.out_file).c_str(),
              opts.append ? O_WRONLY | O_APPEND : O_RDWR);
        break;
    }
    if (opts.file_size_limit != 0) {
        signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{static_cast<rlim_t>(opts.file_size_limit), static_cast<rlim_t>(opts.file_size_limit)};
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    // Must follow the redirections, whose source descriptors lie in this range.
    for (int fd = 3; fd < 256; ++fd) close(fd);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& a : opts.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    // _exit skips the exit handlers and stdio buffers copied from the test process; run reports a
    // failed execv as status 127.
    _exit(127);
}

}  // namespace

child start(const std::string& program, const options& opts) {
    signal(SIGPIPE, SIG_IGN);  // a program that dies early must not take the test with it
    int in_pipe[2], out_pipe[2], err_pipe[2];
    check(pipe2(in_pipe, O_CLOEXEC) == 0 && pipe2(out_pipe, O_CLOEXEC) == 0 && pipe2(err_pipe, O_CLOEXEC) == 0, "pipe");
    child c;
    c.pid = fork();
    check(c.pid >= 0, "fork");
    if (c.pid == 0) exec_child(program, opts, in_pipe[0], out_pipe[1], err_pipe[1]);
    // While the parent held a write end of the output pipes, its reads would never see end of
    // file.
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    c.in = in_pipe[1];
    c.out = out_pipe[0];
    c.err = err_pipe[0];
    return c;
}

int wait_status(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    // An exit with 2 gives 2; death by SIGKILL, signal 9, gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

result run(const std::string& program, std::string_view in, const options& opts) {
    child c = start(program, opts);
    result res;
    std::size_t fed = 0;
    if (in.empty()) {
        close(c.in);
        c.in = -1;
    }
    const auto give_up = std::chrono::steady_clock::now() + opts.deadline;
    // Ends when both output streams have closed, even if input is left unwritten.
    while (c.out >= 0 || c.err >= 0) {
        pollfd fds[3];
        int n = 0;
        if (c.in >= 0) fds[n++] = {c.in, POLLOUT, 0};
        if (c.out >= 0) fds[n++] = {c.out, POLLIN, 0};
        if (c.err >= 0) fds[n++] = {c.err, POLLIN, 0};
        if (std::chrono::steady_clock::now() > give_up) {
            kill(c.pid, SIGKILL);
            res.err += "[killed at the deadline]";
            break;
        }
        // The 100 ms limit brings a silent program back to the deadline check. After EINTR every
        // revents is still 0, so the loop below does nothing.
        if (poll(fds, n, 100) < 0 && errno != EINTR) break;
        for (int i = 0; i < n; ++i) {
            // Hangups and errors show up here unasked, and the read or write below then ends that
            // stream.
            if (fds[i].revents == 0) continue;
            if (fds[i].fd == c.in) {
                // POLLOUT promises room for PIPE_BUF bytes, so this write does not block.
                std::size_t len = std::min({opts.piece, in.size() - fed, std::size_t{4096}});
                ssize_t w = write(c.in, in.data() + fed, len);
                if (w > 0) fed += static_cast<std::size_t>(w);
                // Closing after the last byte gives the program its end of input. A failed write,
                // as when the program has closed its stdin, only stops the feeding; output is
                // still collected.
                if (w < 0 || fed == in.size()) {
                    close(c.in);
                    c.in = -1;
                }
            } else {
                char buf[65536];
                ssize_t r = read(fds[i].fd, buf, sizeof buf);
                const bool is_out = fds[i].fd == c.out;
                if (r > 0) {
                    (is_out ? res.out : res.err).append(buf, static_cast<std::size_t>(r));
                } else {
                    close(fds[i].fd);
                    (is_out ? c.out : c.err) = -1;
                }
            }
        }
    }
    // Comes before the wait: a program still reading its input then sees end of file instead of
    // blocking forever.
    for (int fd : {c.in, c.out, c.err})
        if (fd >= 0) close(fd);
    res.status = wait_status(c.pid);
    return res;
}

std::string read_within(int fd, std::size_t n, int deadline_ms) {
    std::string got;
    while (got.size() < n) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, deadline_ms) <= 0) break;
        char buf[256];
        // Never takes more than is still wanted, so later bytes stay in the pipe for the next
        // call: for n = 300, at most 256 and then 44.
        const ssize_t r = read(fd, buf, std::min(sizeof buf, n - got.size()));
        if (r <= 0) break;
        got.append(buf, static_cast<std::size_t>(r));
    }
    return got;
}

}  // namespace process
