#include <poll.h>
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

class poll_poller final : public poller {
public:
    explicit poll_poller(int alarm) : alarm_(alarm) {}
    ~poll_poller() override { close(alarm_); }

    bool wait(std::span<poll_entry> entries, uint32_t timeout_ms) override {
        const size_t count = std::min(entries.size(), max_entries);
        std::ranges::transform(entries.first(count), requests_.begin(), to_request);
        requests_[count] = {alarm_, POLLIN, 0};

        const int timeout = static_cast<int>(std::min<uint32_t>(timeout_ms, INT_MAX));
        if (poll(requests_.data(), count + 1, timeout) < 0 && errno != EINTR) return false;

        for (size_t i = 0; i < count; ++i) entries[i].ready = readiness(requests_[i], entries[i].wanted);
        if (eventfd_t rings = 0; requests_[count].revents != 0) eventfd_read(alarm_, &rings);
        return true;
    }

    void wake() override { eventfd_write(alarm_, 1); }

private:
    const int alarm_;
    std::array<pollfd, max_entries + 1> requests_{};
};

}  // namespace

std::unique_ptr<poller> poller::create() {
    const int alarm = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (alarm < 0) return nullptr;
    return std::make_unique<poll_poller>(alarm);
}

}  // namespace jme::os
