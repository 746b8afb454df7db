#include "platforms/api/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>
#include <utility>

#include "retry.h"

namespace jme::os {
namespace {

/// Both ends of a pipe: the parent's first.
struct pipe_ends {
    int ends[2] = {-1, -1};

    pipe_ends() = default;
    pipe_ends(const pipe_ends&) = delete;
    pipe_ends& operator=(const pipe_ends&) = delete;
    ~pipe_ends() {
        close(ends[0]);
        close(ends[1]);
    }

    static void close(int& end) {
        if (end >= 0) ::close(std::exchange(end, -1));
    }
};

std::optional<size_t> transferred(ssize_t count) {
    return count < 0 ? std::nullopt : std::optional(static_cast<size_t>(count));
}

class spawned_child final : public child_process {
public:
    ~spawned_child() override {
        if (pid_ == 0 || waitpid(pid_, nullptr, WNOHANG) != 0) return;
        try {
            std::thread([pid = pid_] { retry([pid] { return waitpid(pid, nullptr, 0); }); }).detach();
        } catch (const std::exception&) {
            pid_ = 0;  // Without a thread to wait for it, the child is reaped when this process ends.
        }
    }

    bool spawn(const std::string& command_line) {
        // The input is a socket pair because only a socket can be written without the risk of SIGPIPE.
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, input_.ends) != 0) return false;
        if (pipe2(output_.ends, O_CLOEXEC) != 0) return false;

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input_.ends[1], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, output_.ends[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, output_.ends[1], STDERR_FILENO);
        const char* arguments[] = {"sh", "-c", command_line.c_str(), nullptr};
        const int error = posix_spawn(&pid_, "/bin/sh", &actions, nullptr, const_cast<char**>(arguments), environ);
        posix_spawn_file_actions_destroy(&actions);

        pipe_ends::close(input_.ends[1]);
        pipe_ends::close(output_.ends[1]);
        errno = error;
        return error == 0;
    }

    std::optional<size_t> read(std::span<uint8_t> buffer) override {
        return transferred(retry([&] { return ::read(output_.ends[0], buffer.data(), buffer.size()); }));
    }

    std::optional<size_t> write(std::span<const uint8_t> data) override {
        return transferred(retry([&] { return send(input_.ends[0], data.data(), data.size(), MSG_NOSIGNAL); }));
    }

    void close_input() override { pipe_ends::close(input_.ends[0]); }

private:
    pipe_ends input_;
    pipe_ends output_;
    pid_t pid_ = 0;
};

}  // namespace

std::unique_ptr<child_process> child_process::start(const std::string& command_line) {
    auto child = std::make_unique<spawned_child>();
    if (!child->spawn(command_line)) return nullptr;
    return child;
}

}  // namespace jme::os
