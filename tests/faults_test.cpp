// SPDX-License-Identifier: MIT
// What a run through a mapping meets from outside: signals that are not the
// mapping's, a cut under the window being coded, and no room to map. Each
// case runs in a process of its own (a death test), where the library
// installs its SIGBUS handler after the case has set what came before it.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <frontcode/c.h>
#include <frontcode/codec.h>
#include <frontcode/look.h>

#include "reference.h"

namespace {

constexpr std::size_t window = frontcode::mapped_source::mapped_window;

std::string plain_lines() {
    std::string plain;
    for (long i = 0; plain.size() < 3 * window; ++i)
        plain += std::to_string(i * 7919 % 1000003) + "/item-" + std::to_string(i) + "\n";
    return plain;
}

// A file holding `bytes`, open for reading at its start, removed at once
// (the descriptor keeps it).
int file_of(const std::string& bytes) {
    char name[] = "/tmp/frontcode-faults-XXXXXX";
    const int fd = mkstemp(name);
    unlink(name);
    if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) _exit(10);
    lseek(fd, 0, SEEK_SET);
    return fd;
}

// Cuts its input file to 10 bytes at its first write, under the window
// being coded.
struct cutting_sink final : frontcode::sink {
    int fd;
    bool cut = false;
    explicit cutting_sink(int input) : fd(input) {}
    int write(std::span<const unsigned char>) noexcept override {
        if (!cut) cut = ftruncate(fd, 10) == 0;
        return 0;
    }
};

// A mapped run that ends well, then one cut under its window: a read error.
bool mapped_runs_and_guard_holds() {
    const std::string plain = plain_lines();
    std::vector<unsigned char> in_buf(4096), out_buf(4096);
    {
        const int fd = file_of(plain);
        std::string out;
        frontcode::string_sink sink(out);
        frontcode::mapped_source in(fd);
        if (!frontcode::encode(in, sink, {in_buf, out_buf}) || out != reference::encode(plain).bytes) return false;
        close(fd);
    }
    const int fd = file_of(plain);
    cutting_sink sink(fd);
    frontcode::mapped_source in(fd);
    const frontcode::result r = frontcode::encode(in, sink, {in_buf, out_buf});
    close(fd);
    return sink.cut && r.code == frontcode::status::read_error && r.error == EIO;
}

// A fault outside any window: a page of a mapping of the test's own, past
// the end of its file.
void fault_elsewhere() {
    const long page = sysconf(_SC_PAGESIZE);
    const int fd = file_of(std::string(static_cast<std::size_t>(2 * page), 'x'));
    auto* p = static_cast<volatile unsigned char*>(
        mmap(nullptr, static_cast<std::size_t>(2 * page), PROT_READ, MAP_SHARED, fd, 0));
    if (p == MAP_FAILED || ftruncate(fd, 0) != 0) _exit(11);
    (void)p[page];
}

enum class before { default_action, ignored, handler, info_handler };
enum class sent { raised, fault_elsewhere };

volatile sig_atomic_t handled = 0;

// A fault's handler cannot return (the access would fault again): it ends
// the process, 3 when told it was a fault.
void plain_handler(int) { handled = 1; }
void info_handler(int, siginfo_t* info, void*) {
    handled = 1;
    if (info->si_code > 0) _exit(info->si_code == BUS_ADRERR ? 3 : 4);
    if (info->si_code != SI_TKILL) _exit(5);
}

[[noreturn]] void run_case(before b, sent how) {
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    switch (b) {
    case before::default_action: action.sa_handler = SIG_DFL; break;
    case before::ignored: action.sa_handler = SIG_IGN; break;
    case before::handler: action.sa_handler = plain_handler; break;
    case before::info_handler:
        action.sa_sigaction = info_handler;
        action.sa_flags = SA_SIGINFO;
        break;
    }
    if (how == sent::fault_elsewhere && b == before::handler) action.sa_handler = [](int) { _exit(3); };
    sigaction(SIGBUS, &action, nullptr);
    if (!mapped_runs_and_guard_holds()) _exit(1);  // the handler is in place now
    if (how == sent::raised)
        raise(SIGBUS);
    else
        fault_elsewhere();
    if (b == before::default_action || (b == before::ignored && how == sent::fault_elsewhere)) _exit(6);  // to die
    const bool reached = b == before::handler || b == before::info_handler;
    if (reached && handled == 0) _exit(2);
    _exit(mapped_runs_and_guard_holds() ? 0 : 1);
}

bool emulated() { return getenv("FRONTCODE_EMULATED") != nullptr; }

TEST(Faults, ABusErrorNotTheMappingsTakesTheActionItHadBefore) {
#if defined(__s390x__)
    if (emulated()) GTEST_SKIP() << "qemu-s390x does not deliver a mapping's SIGBUS";
#endif
    // Raised (as kill, raise and tkill send it) or from a fault outside any
    // window: by default it kills; ignored, a raised one is ignored and a
    // fault still kills, as the kernel forces; a handler of the caller's is
    // reached. After what returns, the guard still turns a cut into an error.
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(run_case(before::default_action, sent::raised), testing::KilledBySignal(SIGBUS), "");
    EXPECT_EXIT(run_case(before::default_action, sent::fault_elsewhere), testing::KilledBySignal(SIGBUS), "");
    EXPECT_EXIT(run_case(before::ignored, sent::raised), testing::ExitedWithCode(0), "");
    EXPECT_EXIT(run_case(before::ignored, sent::fault_elsewhere), testing::KilledBySignal(SIGBUS), "");
    EXPECT_EXIT(run_case(before::handler, sent::raised), testing::ExitedWithCode(0), "");
    EXPECT_EXIT(run_case(before::handler, sent::fault_elsewhere), testing::ExitedWithCode(3), "");
    EXPECT_EXIT(run_case(before::info_handler, sent::raised), testing::ExitedWithCode(0), "");
    EXPECT_EXIT(run_case(before::info_handler, sent::fault_elsewhere), testing::ExitedWithCode(3), "");
}

// With no address space left for a window, the file is read with read(2):
// the same bytes, no error. Nothing is allocated once the limit is set.
[[noreturn]] void code_without_room_to_map() {
    const std::string plain = plain_lines();
    const std::string expected = reference::encode(plain).bytes;
    const int fd = file_of(plain);
    std::vector<unsigned char> in_buf(65536), out_buf(65536), room(expected.size() + 1);
    long pages = 0;
    if (FILE* statm = fopen("/proc/self/statm", "r")) {
        if (fscanf(statm, "%ld", &pages) != 1) pages = 0;
        fclose(statm);
    }
    if (pages == 0) _exit(12);
    const rlim_t limit = static_cast<rlim_t>(pages * sysconf(_SC_PAGESIZE)) + (256 << 10);
    const rlimit lowered{limit, limit};
    if (setrlimit(RLIMIT_AS, &lowered) != 0) _exit(13);
    if (mmap(nullptr, window, PROT_READ, MAP_PRIVATE, fd, 0) != MAP_FAILED) _exit(14);  // the limit holds
    frontcode::mapped_source in(fd);
    frontcode::buffer_sink out(room);
    const frontcode::result r = frontcode::encode(in, out, {in_buf, out_buf});
    const auto bytes = out.bytes();
    _exit(r && std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()) == expected ? 0 : 1);
}

// With no address space left for buffers, each call that allocates its own
// says out of memory in the one way: status out_of_memory with ENOMEM, and
// FRONTCODE_NO_MEMORY from the C face. Exit codes name the call that did not.
[[noreturn]] void allocate_without_room() {
    const std::string coded = reference::encode("a\nab\nb\n").bytes;
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0 || write(pipe_fds[1], coded.data(), coded.size()) != static_cast<ssize_t>(coded.size()))
        _exit(12);
    close(pipe_fds[1]);
    const int null_fd = open("/dev/null", O_WRONLY);
    std::string source_bytes = "a\n", sink_bytes;
    sink_bytes.reserve(64);
    frontcode::memory_source in(source_bytes);
    frontcode::string_sink out(sink_bytes);
    long pages = 0;
    if (FILE* statm = fopen("/proc/self/statm", "r")) {
        if (fscanf(statm, "%ld", &pages) != 1) pages = 0;
        fclose(statm);
    }
    if (pages == 0) _exit(13);
    const rlim_t limit = static_cast<rlim_t>(pages * sysconf(_SC_PAGESIZE)) + (64 << 10);
    const rlimit lowered{limit, limit};
    if (setrlimit(RLIMIT_AS, &lowered) != 0) _exit(14);
    const frontcode::result coded_run = frontcode::encode(in, out);
    if (coded_run.code != frontcode::status::out_of_memory || coded_run.error != ENOMEM) _exit(1);
    const unsigned char prefix[] = {'a'};
    const frontcode::look_result looked = frontcode::look(pipe_fds[0], -1, prefix, out);
    if (looked.code != frontcode::status::out_of_memory || looked.error != ENOMEM) _exit(2);
    int error = 0;
    if (frontcode_look_stream(pipe_fds[0], -1, "a", 1, null_fd, nullptr, &error) != FRONTCODE_NO_MEMORY ||
        error != ENOMEM)
        _exit(3);
    _exit(0);
}

TEST(Faults, NoRoomForBuffersIsOutOfMemory) {
    if (emulated()) GTEST_SKIP() << "qemu-user does not pass on an address space limit";
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer's shadow memory counts against the limit";
#endif
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(allocate_without_room(), testing::ExitedWithCode(0), "");
}

TEST(Faults, AMappingThatCannotBeMadeIsReadInstead) {
    if (emulated()) GTEST_SKIP() << "qemu-user does not pass on an address space limit";
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer's shadow memory counts against the limit";
#endif
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(code_without_room_to_map(), testing::ExitedWithCode(0), "");
}

}  // namespace
