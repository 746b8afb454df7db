/*
 * Keeps a list of watched sockets in step with the system's poller and turns the poller's answers
 * into events for one waiting thread. netx_ctl() changes the list, the map by socket and the
 * poller together under the set's lock. netx_wait() waits without that lock, then takes it to
 * match the answers against the entries as they are now. Tokens weed out answers for sockets that
 * have been replaced, and order numbers let sockets take turns. The map holds list iterators, so
 * entries may be moved by splicing but not copied to new nodes.
 */
#include "jcore/net/netx_poll.h"

#include <algorithm>
#include <cinttypes>

#include "jcore/log/printf_ex.h"
#include "platforms/api/system.h"

JME_LOG_TAG("lib.jlib.jcore.net_ex");

namespace jme {
namespace {

class handle_table {
public:
    int take() {
        const std::lock_guard lock(mutex_);
        // Without a free slot, find() gives the end, so the index equals the size and the table
        // grows by one. With slots {true, false, true} the result is handle 2; with all three
        // taken it is 4.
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
    : max_counts_(max_counts), handle_(handles().take()), poller_(std::move(poller)), answers_(max_counts) {
    // An answer yields at most one found entry, so this room is enough and collect() never has to
    // allocate.
    found_.reserve(max_counts);
}

netx_poll::~netx_poll() {
    // Entries still here are only reported, not taken out of the poller one by one.
    if (!items_.empty()) {
        JME_WARN("netx_destroy(poll[%d{counts[%zu], max_counts[%zu]}]) still have item it.", handle_, items_.size(),
                 max_counts_);
    }
    // From here on a new set may get the same number, so a number in the log names one set only
    // while that set lives.
    handles().release(handle_);
}

std::unique_ptr<netx_poll> netx_create(size_t max_counts) {
    if (max_counts == 0) {
        JME_ERR("netx_create(max_counts[0]) failed with invalid param.");
        return nullptr;
    }
    if (max_counts > os::poller::max_entries) {
        JME_WARN("netx_create(max_counts[%zu]) counts ==> %zu.", max_counts, os::poller::max_entries);
        // Lowered before the set is built, because the constructor sizes its answer buffer by this
        // count.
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
    // What the system would not watch: a full set, or a handle that is no open socket.
    const auto refused = [&](os::poller::watch_answer answer) {
        return answer == os::poller::watch_answer::full ? failed(-5, "because poll is full")
                                                        : failed(-1, "because it is no open socket");
    };
    if (socket < 0) return failed(-1, "with invalid param");

    const std::lock_guard lock(set.mutex_);
    const auto found = set.by_socket_.find(socket);
    const bool exists = found != set.by_socket_.end();
    switch (operation) {
        case netx_event_add: {
            if (exists) return failed(-4, "because fd exist");
            if (set.items_.size() == set.max_counts_) return failed(-5, "because poll is full");
            // Tokens wrap at the poller's limit. A refused add uses one up as well, which does no
            // harm, since they need only differ from recent ones.
            set.last_token_ = (set.last_token_ + 1) % os::poller::token_limit;
            netx_poll::item candidate{socket, event, set.last_token_, set.last_order_ + 1};
            // The poller is asked before the list and the map are touched, so a refusal needs no
            // undoing. The order number, too, is counted up only after success.
            if (const auto answer = set.watch(candidate, 0); answer != os::poller::watch_answer::watched) {
                return refused(answer);
            }
            ++set.last_order_;
            set.by_socket_[socket] = set.items_.insert(set.items_.end(), candidate);
            break;
        }
        case netx_event_del:
            if (!exists) return failed(-3, "because fd not exist");
            // The answer is ignored because the entry goes either way. For an entry that the
            // poller does not hold, watched_events() gives 0 as the old state.
            set.poller_->watch(socket, set.watched_events(*found->second), 0, found->second->token);
            // The list entry goes first, since it is reached through `found`, which the map's
            // erase invalidates.
            set.items_.erase(found->second);
            set.by_socket_.erase(found);
            break;
        case netx_event_mod: {
            if (!exists) return failed(-2, "because fd not exist");
            netx_poll::item& entry = *found->second;
            // Taken before the event is overwritten: the poller is told both the old and the new
            // events.
            const uint32_t was = set.watched_events(entry);
            entry.event = event;
            // After a refusal the entry stays in the set with `watched` false, so a later modify
            // starts from 0 and may try again.
            if (const auto answer = set.watch(entry, was); answer != os::poller::watch_answer::watched) {
                return refused(answer);
            }
            break;
        }
        default: return failed(-1, "with invalid param");
    }
    return 0;
}

os::poller::watch_answer netx_poll::watch(item& entry, uint32_t was) {
    const auto answer = poller_->watch(entry.socket, was, entry.event.events, entry.token);
    entry.watched = answer == os::poller::watch_answer::watched;
    return answer;
}

void netx_poll::move_to_end(std::list<item>::iterator first, std::list<item>::iterator last) {
    // New numbers are given in list order, so items_ still ascends after the splice. Splicing
    // keeps the iterators in by_socket_ valid.
    for (auto entry = first; entry != last; ++entry) entry->order = ++last_order_;
    items_.splice(items_.end(), items_, first, last);
}

// Needs the set's lock and room for at least one event. If A to E are all ready and there is room
// for two, A and B are reported and the list becomes C D E A B. If all five fit, it moves on by
// one to B C D E A.
size_t netx_poll::collect(std::span<const os::poll_ready> answers, std::span<netx_event> events) {
    found_.clear();
    for (const os::poll_ready& answer : answers) {
        // A socket removed during the wait is not reported, nor is the one that took its number meanwhile.
        const auto known = by_socket_.find(answer.handle);
        if (known == by_socket_.end() || known->second->token != answer.token) continue;
        item& entry = *known->second;
        if (answer.ready & os::poll_invalid) {
            JME_ERR("netx_wait(poll[%d], fd[%" PRIdPTR "]) left out: it was closed before it was removed.", handle_,
                    entry.socket);
            // From now on the entry counts as having no events, until a modify succeeds or it is
            // deleted.
            entry.watched = false;
            continue;
        }
        // The events may have been changed during the wait, so only those still asked for are
        // passed on.
        if (const uint32_t ready = answer.ready & watched_events(entry); ready != 0) {
            found_.push_back({entry.order, known->second, ready});
        }
    }
    // This can happen before the time-out, when every answer was out of date, so a result of 0
    // does not prove that the time has passed.
    if (found_.empty()) return 0;

    // The poller's answers need not come in scan order, and the turn-taking depends on it.
    std::ranges::sort(found_, {}, &found::order);
    const size_t counts = std::min(found_.size(), events.size());
    for (size_t i = 0; i < counts; ++i) {
        const netx_event& event = found_[i].entry->event;
        events[i] = {found_[i].ready, event.user1, event.user2};
    }
    // When some had to wait, the next scan starts behind the last one reported; else one item further on.
    move_to_end(items_.begin(),
                counts < found_.size() ? std::next(found_[counts - 1].entry) : std::next(items_.begin()));
    return counts;
}

int netx_wait(netx_poll& set, std::span<netx_event> events, uint32_t timeout_ms) {
    if (events.empty()) {
        JME_ERR("netx_wait(poll[%d], max_events_counts[0]) failed with invalid param.", set.handle_);
        return -1;
    }
    // Only the waiting thread touches the answers, so the set's lock is free for changes during the wait.
    const int count = set.poller_->wait(set.answers_, timeout_ms);
    // Taken only after the wait, since a lock held throughout would keep netx_ctl() out until
    // something happened.
    const std::lock_guard lock(set.mutex_);
    if (count >= 0)
        return static_cast<int>(set.collect(std::span(set.answers_).first(static_cast<size_t>(count)), events));
    JME_ERR("netx_wait(poll[%d{counts[%zu]}], timeout[%u]) failed when select() with syserrno[%d].", set.handle_,
            set.items_.size(), timeout_ms, os::last_error());
    return -2;
}

}  // namespace jme
