#include "jcore/net/netx_poll.h"

#include <algorithm>
#include <cinttypes>

#include "jcore/log/printf_ex.h"
#include "jcore/sys/scoped_unlock.h"
#include "platforms/api/system.h"

JME_LOG_TAG("lib.jlib.jcore.net_ex");

namespace jme {
namespace {

constexpr size_t not_polled = SIZE_MAX;

class handle_table {
public:
    int take() {
        const std::lock_guard lock(mutex_);
        const auto index = static_cast<size_t>(std::find(taken_.begin(), taken_.end(), false) - taken_.begin());
        taken_.resize(std::max(taken_.size(), index + 1));
        taken_[index] = true;
        return static_cast<int>(index) + 1;
    }

    void release(int handle) {
        const std::lock_guard lock(mutex_);
        taken_[static_cast<size_t>(handle) - 1] = false;
    }

private:
    std::mutex mutex_;
    std::vector<bool> taken_;
};

handle_table& handles() {
    // Never destroyed: a set may outlive the statics.
    static handle_table& table = *new handle_table;
    return table;
}

}  // namespace

netx_poll::netx_poll(size_t max_counts, std::unique_ptr<os::poller> poller)
    : max_counts_(max_counts), handle_(handles().take()), poller_(std::move(poller)) {
    polled_.reserve(max_counts);
}

netx_poll::~netx_poll() {
    if (!items_.empty()) {
        JME_WARN("netx_destroy(poll[%d{counts[%zu], max_counts[%zu]}]) still have item it.", handle_, items_.size(),
                 max_counts_);
    }
    handles().release(handle_);
}

std::unique_ptr<netx_poll> netx_create(size_t max_counts) {
    if (max_counts == 0) {
        JME_ERR("netx_create(max_counts[0]) failed with invalid param.");
        return nullptr;
    }
    if (max_counts > os::poller::max_entries) {
        JME_WARN("netx_create(max_counts[%zu]) counts ==> %zu.", max_counts, os::poller::max_entries);
        max_counts = os::poller::max_entries;
    }
    auto poller = os::poller::create();
    if (!poller) {
        JME_ERR("netx_create(max_counts[%zu]) failed with syserrno[%d].", max_counts, os::last_error());
        return nullptr;
    }
    return std::make_unique<netx_poll>(max_counts, std::move(poller));
}

int netx_ctl(netx_poll& set, netx_operation operation, os::socket_handle socket, const netx_event& event) {
    const auto failed = [&](int code, const char* reason) {
        JME_ERR("netx_ctl(poll[%d], op[%d], fd[%" PRIdPTR "]) failed %s.", set.handle_, operation, socket, reason);
        return code;
    };
    if (socket < 0) return failed(-1, "with invalid param");

    const std::lock_guard lock(set.mutex_);
    const auto found = set.by_socket_.find(socket);
    const bool exists = found != set.by_socket_.end();
    bool wait_is_stale = true;
    switch (operation) {
        case netx_event_add:
            if (exists) return failed(-4, "because fd exist");
            if (set.items_.size() == set.max_counts_) return failed(-5, "because poll is full");
            set.by_socket_[socket] = set.items_.insert(set.items_.end(), {socket, event, not_polled});
            break;
        case netx_event_del:
            if (!exists) return failed(-3, "because fd not exist");
            set.items_.erase(found->second);
            set.by_socket_.erase(found);
            break;
        case netx_event_mod:
            if (!exists) return failed(-2, "because fd not exist");
            wait_is_stale = (event.events & ~std::exchange(found->second->event, event).events) != 0;
            break;
        default: return failed(-1, "with invalid param");
    }
    if (wait_is_stale && std::exchange(set.waiting_, false)) set.wake();
    return 0;
}

void netx_poll::list_sockets() {
    polled_.clear();
    for (item& entry : items_) {
        entry.polled_at = entry.closed ? not_polled : polled_.size();
        if (!entry.closed) polled_.push_back({entry.socket, entry.event.events});
    }
}

size_t netx_poll::collect(std::span<netx_event> events) {
    size_t counts = 0;
    auto behind_reported = items_.begin();
    for (auto entry = items_.begin(); entry != items_.end(); ++entry) {
        // A descriptor that was closed and opened again during the wait is a new item, and that readiness is not its
        // own.
        const uint32_t answer = entry->polled_at == not_polled ? 0 : polled_[entry->polled_at].ready;
        if (answer & os::poll_invalid) {
            JME_ERR("netx_wait(poll[%d], fd[%" PRIdPTR "]) left out: it was closed before it was removed.", handle_,
                    entry->socket);
            entry->closed = true;
            continue;
        }
        const uint32_t ready = answer & entry->event.events;
        if (ready == 0) continue;
        if (counts == events.size()) {
            items_.splice(items_.end(), items_, items_.begin(), behind_reported);
            return counts;
        }
        events[counts++] = {ready, entry->event.user1, entry->event.user2};
        behind_reported = std::next(entry);
    }
    if (counts != 0) items_.splice(items_.end(), items_, items_.begin());
    return counts;
}

int netx_wait(netx_poll& set, std::span<netx_event> events, uint32_t timeout_ms) {
    if (events.empty()) {
        JME_ERR("netx_wait(poll[%d], max_events_counts[0]) failed with invalid param.", set.handle_);
        return -1;
    }

    std::unique_lock lock(set.mutex_);
    set.list_sockets();
    set.waiting_ = true;
    const bool waited = [&] {
        const scoped_unlock unlocked(lock);
        return set.poller_->wait(set.polled_, timeout_ms);
    }();
    set.waiting_ = false;

    if (waited) return static_cast<int>(set.collect(events));
    JME_ERR("netx_wait(poll[%d{counts[%zu]}], timeout[%u]) failed when select() with syserrno[%d].", set.handle_,
            set.items_.size(), timeout_ms, os::last_error());
    return -2;
}

}  // namespace jme
