// Process runner for the end-to-end tests.
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace process {
namespace {

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string(what) + " failed");
}

[[noreturn]] void exec_child(const std::string& program, const options& opts, int in_fd, int out_fd, int err_fd) {
    signal(SIGPIPE, SIG_DFL);
    dup2(err_fd, STDERR_FILENO);
    if (opts.in == input::closed) {
        close(STDIN_FILENO);
    } else if (opts.in == input::directory) {
        int dir = open("/", O_RDONLY | O_DIRECTORY);
        dup2(dir, STDIN_FILENO);
        close(dir);
    } else {
        dup2(in_fd, STDIN_FILENO);
    }
    if (opts.out == output::closed) {
        close(STDOUT_FILENO);
    } else if (opts.out == output::dev_full) {
        int full = open("/dev/full", O_WRONLY);
        dup2(full, STDOUT_FILENO);
        close(full);
    } else {
        dup2(out_fd, STDOUT_FILENO);
    }
    for (int fd = 3; fd < 256; ++fd) close(fd);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& a : opts.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
}

}  // namespace

result run(const std::string& program, std::string_view in, const options& opts) {
    signal(SIGPIPE, SIG_IGN);  // a program that dies early must not take the test with it
    int in_pipe[2], out_pipe[2], err_pipe[2];
    check(pipe2(in_pipe, O_CLOEXEC) == 0 && pipe2(out_pipe, O_CLOEXEC) == 0 && pipe2(err_pipe, O_CLOEXEC) == 0,
          "pipe");
    pid_t pid = fork();
    check(pid >= 0, "fork");
    if (pid == 0) exec_child(program, opts, in_pipe[0], out_pipe[1], err_pipe[1]);
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);

    result res;
    int to_child = in_pipe[1];
    std::size_t fed = 0;
    if (in.empty()) {
        close(to_child);
        to_child = -1;
    }
    int from_out = out_pipe[0], from_err = err_pipe[0];
    const auto give_up = std::chrono::steady_clock::now() + opts.deadline;
    while (from_out >= 0 || from_err >= 0) {
        pollfd fds[3];
        int n = 0;
        if (to_child >= 0) fds[n++] = {to_child, POLLOUT, 0};
        if (from_out >= 0) fds[n++] = {from_out, POLLIN, 0};
        if (from_err >= 0) fds[n++] = {from_err, POLLIN, 0};
        if (std::chrono::steady_clock::now() > give_up) {
            kill(pid, SIGKILL);
            res.err += "[killed at the deadline]";
            break;
        }
        if (poll(fds, n, 100) < 0 && errno != EINTR) break;
        for (int i = 0; i < n; ++i) {
            if (fds[i].revents == 0) continue;
            if (fds[i].fd == to_child) {
                // POLLOUT promises room for PIPE_BUF bytes, so this write does not block.
                std::size_t len = std::min({opts.piece, in.size() - fed, std::size_t{4096}});
                ssize_t w = write(to_child, in.data() + fed, len);
                if (w > 0) fed += static_cast<std::size_t>(w);
                if (w < 0 || fed == in.size()) {
                    close(to_child);
                    to_child = -1;
                }
            } else {
                char buf[65536];
                ssize_t r = read(fds[i].fd, buf, sizeof buf);
                std::string& sink = fds[i].fd == from_out ? res.out : res.err;
                if (r > 0) {
                    sink.append(buf, static_cast<std::size_t>(r));
                } else {
                    close(fds[i].fd);
                    (fds[i].fd == from_out ? from_out : from_err) = -1;
                }
            }
        }
    }
    for (int fd : {to_child, from_out, from_err})
        if (fd >= 0) close(fd);
    int status = 0;
    waitpid(pid, &status, 0);
    res.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return res;
}

}  // namespace process
