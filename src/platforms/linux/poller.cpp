#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>

#include "platforms/api/socket.h"

namespace jme::os {
namespace {

// Each registration carries its descriptor, what it wants and its token, so that a wait needs no table of its own and
// no lock.
constexpr uint32_t wanted_mask = poll_read | poll_write | poll_exception;
constexpr int wanted_shift = 32;
constexpr int token_shift = 35;
static_assert(wanted_mask < 1u << (token_shift - wanted_shift));
static_assert(uint64_t{poller::token_limit - 1} <= UINT64_MAX >> token_shift);

uint64_t pack(int descriptor, uint32_t wanted, uint32_t token) {
    return static_cast<uint32_t>(descriptor) | uint64_t{wanted} << wanted_shift | uint64_t{token} << token_shift;
}

uint32_t to_events(uint32_t wanted) {
    uint32_t events = 0;
    if (wanted & poll_read) events |= EPOLLIN;
    if (wanted & poll_write) events |= EPOLLOUT;
    if (wanted & poll_exception) events |= EPOLLPRI;
    return events;
}

bool has_unread_data(int descriptor) {
    int count = 0;
    return ioctl(descriptor, FIONREAD, &count) == 0 && count > 0;
}

uint32_t readiness(int descriptor, uint32_t events, uint32_t wanted) {
    if (events & EPOLLERR) {
        // Linux calls a failed connect writable too. A peer's last words before its reset are still worth reading.
        if ((wanted & poll_read) && has_unread_data(descriptor)) return poll_read;
        return wanted & poll_exception ? poll_exception : wanted;
    }
    uint32_t ready = 0;
    if (events & (EPOLLIN | EPOLLHUP)) ready |= poll_read;
    if (events & EPOLLOUT) ready |= poll_write;
    if (events & EPOLLPRI) ready |= poll_exception;
    return ready & wanted;
}

/// Level-triggered, so that a socket stays reported until what it is ready for is done, whatever its owner's interest
/// was when the readiness came. The system forgets a socket when it is closed.
class epoll_poller final : public poller {
public:
    epoll_poller(int set, int alarm) : set_(set), alarm_(alarm) {}
    ~epoll_poller() override {
        close(set_);
        close(alarm_);
    }

    bool start() {
        epoll_event ring{EPOLLIN, {.u64 = alarm_token}};
        return epoll_ctl(set_, EPOLL_CTL_ADD, alarm_, &ring) == 0;
    }

    watch_answer watch(socket_handle handle, uint32_t was, uint32_t wanted, uint32_t token) override {
        const auto descriptor = static_cast<int>(handle);
        was &= wanted_mask;
        wanted &= wanted_mask;
        // Wanting nothing leaves the set, since a hang-up would still be reported and end every wait.
        if (wanted == 0) {
            if (was != 0) epoll_ctl(set_, EPOLL_CTL_DEL, descriptor, nullptr);
            return watch_answer::watched;
        }
        epoll_event request{to_events(wanted), {.u64 = pack(descriptor, wanted, token)}};
        if (was != 0 && epoll_ctl(set_, EPOLL_CTL_MOD, descriptor, &request) == 0) return watch_answer::watched;
        // A socket closed and opened again under its number is unknown to the set.
        if (epoll_ctl(set_, EPOLL_CTL_ADD, descriptor, &request) == 0 ||
            (errno == EEXIST && epoll_ctl(set_, EPOLL_CTL_MOD, descriptor, &request) == 0)) {
            return watch_answer::watched;
        }
        // The user's limit of watches, or the kernel's memory.
        return errno == ENOSPC || errno == ENOMEM ? watch_answer::full : watch_answer::not_a_socket;
    }

    int wait(std::span<poll_ready> ready, uint32_t timeout_ms) override {
        const size_t room = std::min(ready.size(), max_entries) + 1;
        const int timeout = static_cast<int>(std::min<uint32_t>(timeout_ms, INT_MAX));
        const int count = epoll_wait(set_, answers_.data(), static_cast<int>(room), timeout);
        if (count < 0) return errno == EINTR ? 0 : -1;

        size_t found = 0;
        for (const epoll_event& answer : std::span(answers_).first(static_cast<size_t>(count))) {
            if (answer.data.u64 == alarm_token) {
                eventfd_t rings = 0;
                eventfd_read(alarm_, &rings);
                continue;
            }
            const auto descriptor = static_cast<int>(static_cast<uint32_t>(answer.data.u64));
            const auto wanted = static_cast<uint32_t>(answer.data.u64 >> wanted_shift) & wanted_mask;
            const auto token = static_cast<uint32_t>(answer.data.u64 >> token_shift);
            if (const uint32_t bits = readiness(descriptor, answer.events, wanted); bits != 0 && found < ready.size()) {
                ready[found++] = {descriptor, token, bits};
            }
        }
        return static_cast<int>(found);
    }

    void wake() override { eventfd_write(alarm_, 1); }

private:
    static constexpr uint64_t alarm_token = UINT64_MAX;

    const int set_;
    const int alarm_;
    std::array<epoll_event, max_entries + 1> answers_{};
};

}  // namespace

std::unique_ptr<poller> poller::create() {
    const int set = epoll_create1(EPOLL_CLOEXEC);
    if (set < 0) return nullptr;
    const int alarm = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (alarm < 0) {
        close(set);
        return nullptr;
    }
    auto made = std::make_unique<epoll_poller>(set, alarm);
    if (!made->start()) return nullptr;
    return made;
}

}  // namespace jme::os
