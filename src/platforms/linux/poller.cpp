#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <mutex>
#include <utility>
#include <vector>

#include "platforms/api/socket.h"

namespace jme::os {
namespace {

pollfd to_request(const poll_entry& entry) {
    const int events = (entry.wanted & poll_read ? POLLIN : 0) | (entry.wanted & poll_write ? POLLOUT : 0) |
                       (entry.wanted & poll_exception ? POLLPRI : 0);
    return {events != 0 ? static_cast<int>(entry.handle) : -1, static_cast<short>(events), 0};
}

bool has_unread_data(int descriptor) {
    int count = 0;
    return ioctl(descriptor, FIONREAD, &count) == 0 && count > 0;
}

uint32_t readiness(const pollfd& answer, uint32_t wanted) {
    if (answer.revents & POLLNVAL) return poll_invalid;
    if (answer.revents & POLLERR) {
        // Linux calls a failed connect writable too. A peer's last words before its reset are still worth reading.
        if ((wanted & poll_read) && has_unread_data(answer.fd)) return poll_read;
        return wanted & poll_exception ? poll_exception : wanted;
    }
    uint32_t ready = 0;
    if (answer.revents & (POLLIN | POLLHUP)) ready |= poll_read;
    if (answer.revents & POLLOUT) ready |= poll_write;
    if (answer.revents & POLLPRI) ready |= poll_exception;
    return ready & wanted;
}

/// Keeps the sockets registered with epoll between waits, so that a wait costs the system what is ready and not what
/// is open: each wait passes on only what changed since the last one.
class epoll_poller final : public poller {
public:
    epoll_poller(int set, int alarm) : set_(set), alarm_(alarm) {
        epoll_event ring{EPOLLIN, {.fd = alarm_}};
        epoll_ctl(set_, EPOLL_CTL_ADD, alarm_, &ring);
    }
    ~epoll_poller() override {
        close(set_);
        close(alarm_);
    }

    bool wait(std::span<poll_entry> entries, uint32_t timeout_ms) override {
        entries = entries.first(std::min(entries.size(), max_entries));
        forget_closed();
        ++round_;
        bool answered = false;  // by the registration itself, which found an entry invalid
        for (size_t i = 0; i < entries.size(); ++i) answered |= follow(entries[i], i);
        for (const int descriptor : std::exchange(registered_, {})) {
            slot& known = slots_[static_cast<size_t>(descriptor)];
            if (known.round == round_) {
                registered_.push_back(descriptor);
            } else {
                epoll_ctl(set_, EPOLL_CTL_DEL, descriptor, nullptr);
                known.events = 0;
            }
        }

        const int timeout = answered ? 0 : static_cast<int>(std::min<uint32_t>(timeout_ms, INT_MAX));
        const int count = epoll_wait(set_, answers_.data(), static_cast<int>(answers_.size()), timeout);
        if (count < 0 && errno != EINTR) return false;
        for (int i = 0; i < count; ++i) {
            const int descriptor = answers_[static_cast<size_t>(i)].data.fd;
            const auto events = static_cast<short>(answers_[static_cast<size_t>(i)].events);
            if (descriptor == alarm_) {
                eventfd_t rings = 0;
                eventfd_read(alarm_, &rings);
                continue;
            }
            // epoll's bits are poll's.
            poll_entry& entry = entries[slots_[static_cast<size_t>(descriptor)].index];
            entry.ready = readiness({descriptor, 0, events}, entry.wanted);
        }
        return true;
    }

    void wake() override { eventfd_write(alarm_, 1); }

    void forget(socket_handle handle) override {
        const std::lock_guard lock(forgotten_mutex_);
        forgotten_.push_back(static_cast<int>(handle));
    }

private:
    struct slot {
        uint32_t events = 0;  ///< as registered; 0 when it is not
        uint64_t round = 0;   ///< of the last wait that was given it
        size_t index = 0;     ///< in that wait's entries
    };

    /// A descriptor that is closed leaves the set by itself, and its number may come back as another socket.
    void forget_closed() {
        const std::lock_guard lock(forgotten_mutex_);
        for (const int descriptor : forgotten_) {
            if (static_cast<size_t>(descriptor) < slots_.size() && slots_[static_cast<size_t>(descriptor)].events) {
                epoll_ctl(set_, EPOLL_CTL_DEL, descriptor, nullptr);
                slots_[static_cast<size_t>(descriptor)].events = 0;
                std::erase(registered_, descriptor);
            }
        }
        forgotten_.clear();
    }

    /// Registers what `entry` wants, unless it is already. True when that gave the entry its answer.
    bool follow(poll_entry& entry, size_t index) {
        entry.ready = 0;
        const auto descriptor = static_cast<int>(entry.handle);
        if (descriptor < 0) return false;  // no socket, which poll(2) passes over too
        if (static_cast<size_t>(descriptor) >= slots_.size()) slots_.resize(static_cast<size_t>(descriptor) + 1);
        slot& known = slots_[static_cast<size_t>(descriptor)];
        known.index = index;
        const uint32_t events = static_cast<uint32_t>(to_request(entry).events);
        if (events == known.events) {
            if (events != 0) known.round = round_;
            return false;
        }
        if (events == 0) return false;  // dropped from the set with those that this wait was not given
        epoll_event request{events, {.fd = descriptor}};
        int done = epoll_ctl(set_, known.events != 0 ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, descriptor, &request);
        if (done != 0 && errno == ENOENT) done = epoll_ctl(set_, EPOLL_CTL_ADD, descriptor, &request);
        if (done != 0 && errno == EEXIST) done = epoll_ctl(set_, EPOLL_CTL_MOD, descriptor, &request);
        if (done != 0) {
            if (known.events != 0) std::erase(registered_, descriptor);
            known.events = 0;
            entry.ready = errno == EBADF ? poll_invalid : entry.wanted & (poll_read | poll_write);
            return true;
        }
        if (known.events == 0) registered_.push_back(descriptor);
        known.events = events;
        known.round = round_;
        return false;
    }

    const int set_;
    const int alarm_;
    uint64_t round_ = 0;
    std::vector<slot> slots_;      ///< by descriptor
    std::vector<int> registered_;  ///< the descriptors whose slots have events
    std::array<epoll_event, max_entries + 1> answers_{};
    std::mutex forgotten_mutex_;
    std::vector<int> forgotten_;  ///< removed from the caller's list since the last wait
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
    return std::make_unique<epoll_poller>(set, alarm);
}

}  // namespace jme::os
