#include "support/peer.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <ctime>
#include <fstream>
#include <future>
#include <stdexcept>

#include "jcore/text/string_ex.h"

namespace jme::test {
namespace {

/// The process groups of the peers that are running, for a signal that ends this process before their objects go.
/// A handler may read it at any moment, so it is a fixed table of atomic numbers.
std::array<std::atomic<int>, 1024> running_groups{};

constexpr std::array ending_signals{SIGINT, SIGTERM, SIGHUP, SIGQUIT};

/// Kills every peer, then lets the signal end this process as it would have without the handler.
void end_peers_and_die(int number) {
    for (std::atomic<int>& group : running_groups) {
        if (const int pid = group.load(); pid != 0) kill(-pid, SIGKILL);
    }
    signal(number, SIG_DFL);
    raise(number);
}

/// Once, for each signal that would end this process and that it has no handler of its own for.
void end_peers_on_signals() {
    static const bool installed = [] {
        for (const int number : ending_signals) {
            struct sigaction old {};
            sigaction(number, nullptr, &old);
            if (old.sa_handler != SIG_DFL) continue;
            struct sigaction handler {};
            handler.sa_handler = end_peers_and_die;
            sigfillset(&handler.sa_mask);
            sigaction(number, &handler, nullptr);
        }
        return true;
    }();
    (void)installed;
}

void remember_group(int pid) {
    for (std::atomic<int>& group : running_groups) {
        int free = 0;
        if (group.compare_exchange_strong(free, pid)) return;
    }
}

void forget_group(int pid) {
    for (std::atomic<int>& group : running_groups) {
        int known = pid;
        if (group.compare_exchange_strong(known, 0)) return;
    }
}

}  // namespace

peer::peer(const std::string& command) {
    end_peers_on_signals();
    const std::string log = scratch_ / "output";
    write_file(log, "");

    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, log.c_str(), O_WRONLY | O_APPEND, 0);
    posix_spawn_file_actions_adddup2(&files, STDOUT_FILENO, STDERR_FILENO);

    // A process group of its own, so that its children can be killed with it; and signals that work, whatever ours do.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t signals;
    sigfillset(&signals);
    posix_spawnattr_setsigdefault(&attributes, &signals);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);

    const char* arguments[] = {"sh", "-c", command.c_str(), nullptr};
    const int error = posix_spawn(&pid_, "/bin/sh", &files, &attributes, const_cast<char**>(arguments), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&files);
    if (error != 0) throw std::runtime_error("cannot start: " + command);
    remember_group(pid_);
}

peer::~peer() {
    kill(-pid_, SIGKILL);
    forget_group(pid_);  // before the number is free to pass to another process
    waitpid(pid_, nullptr, 0);
}

bool peer::running() {
    // The process is left unreaped until the end, so that its number cannot pass to another.
    siginfo_t ended{};
    if (!exit_code_ && waitid(P_PID, static_cast<id_t>(pid_), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        ended.si_pid) {
        exit_code_ = ended.si_status + (ended.si_code == CLD_EXITED ? 0 : 128);
    }
    return !exit_code_;
}

void peer::signal(int number) {
    kill(pid_, number);
}

std::optional<int> peer::wait(std::chrono::milliseconds timeout) {
    return wait_until([this] { return !running(); }, timeout) ? exit_code_ : std::nullopt;
}

std::string peer::output() const {
    return read_file(scratch_ / "output");
}

bool peer::wait_for_output(std::string_view text, std::chrono::milliseconds timeout) {
    const auto printed = [&] { return output().find(text) != std::string::npos; };
    return wait_until([&] { return !running() || printed(); }, timeout) && printed();
}

double peer::cpu_seconds() const {
    clockid_t clock{};
    timespec used{};
    if (clock_getcpuclockid(pid_, &clock) != 0 || clock_gettime(clock, &used) != 0) {
        throw std::runtime_error("peer is gone");
    }
    return double(used.tv_sec) + double(used.tv_nsec) / 1e9;
}

size_t peer::resident_bytes() const {
    size_t total_pages = 0;
    size_t resident_pages = 0;
    std::ifstream(format("/proc/%d/statm", pid_)) >> total_pages >> resident_pages;
    return resident_pages * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

std::string run(const std::string& command, std::chrono::milliseconds timeout) {
    peer program(command);
    const auto code = program.wait(timeout);
    if (code == 0) return program.output();
    throw std::runtime_error(command + (code ? format("\nexited with %d\n", *code) : "\ndid not end\n") +
                             program.output());
}

std::string shell_quoted(std::string_view text) {
    std::string word = "'";
    for (const char c : text) word += c == '\'' ? "'\\''" : std::string(1, c);
    return word + "'";
}

bool wait_for_listener(uint16_t port) {
    constexpr std::string_view listening = "0A";
    const std::string suffix = format(":%04X", port);
    return wait_until([&] {
        for (const char* name : {"/proc/net/tcp", "/proc/net/tcp6"}) {
            std::ifstream table(name);
            for (std::string line; std::getline(table, line);) {
                const auto columns = split(line, " ");
                if (columns.size() > 3 && columns[1].ends_with(suffix) && columns[3] == listening) return true;
            }
        }
        return false;
    });
}

bool opens_of_a_pipe_return(const std::string& pipe, const std::function<void()>& open) {
    if (mkfifo(pipe.c_str(), 0600) != 0) throw std::runtime_error("mkfifo(" + pipe + ") failed");
    const auto returns = [&] {
        std::future<void> call = std::async(std::launch::async, open);
        if (call.wait_for(patience / 6) == std::future_status::ready) return true;
        const int reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK);
        call.wait();
        ::close(reader);
        return false;
    };
    const bool alone = returns();
    const int reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK);
    const bool read = returns();
    ::close(reader);
    return alone && read;
}

}  // namespace jme::test
