#include "jcore/net/netx_resolver.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <deque>
#include <exception>
#include <list>
#include <mutex>
#include <new>

#include "jcore/sys/jthread.h"
#include "jcore/time/tick.h"
#include "platforms/api/socket.h"

namespace jme {

/// Shared by the lookup and the thread that answers it: the thread writes the address before the state.
struct netx_lookup::request {
    std::string host;
    uint32_t deadline = 0;
    std::atomic<netx_lookup_state> state = netx_lookup_state::waiting;
    std::atomic<uint32_t> ip = 0;
};

namespace {

/// Its threads end when nothing waits, and are let go rather than joined: a lookup cannot be called off, and a process
/// that ends must not wait for a name server. So it is never destroyed.
class resolver {
public:
    static resolver& instance() {
        static resolver* const shared = new resolver;
        return *shared;
    }

    netx_resolver_settings configure(netx_resolver_settings settings) {
        const std::lock_guard lock(mutex_);
        return std::exchange(settings_, std::move(settings));
    }

    /// Null when too many wait.
    std::shared_ptr<netx_lookup::request> submit(const std::string& host) {
        const std::lock_guard lock(mutex_);
        std::erase_if(waiting_, [](const auto& entry) { return entry.expired(); });
        if (waiting_.size() >= settings_.max_waiting) return nullptr;

        auto request = std::make_shared<netx_lookup::request>();
        request->host = host;
        request->deadline = tick_ms32() + settings_.deadline_ms;
        waiting_.push_back(request);
        // A thread that comes when the others have taken everything ends at once.
        if (threads_.size() < settings_.max_threads) start_thread();
        return request;
    }

private:
    resolver() = default;

    /// Under the lock, so that the thread finds itself among `threads_` when it ends.
    void start_thread() {
        try {
            threads_.emplace_back() = jthread_create([this] { serve(); });
            if (!threads_.back()) threads_.pop_back();
        } catch (const std::bad_alloc&) {
            // The lookup waits for a thread that is running, or times out.
        }
    }

    void serve() {
        std::unique_lock lock(mutex_);
        while (!waiting_.empty()) {
            const auto request = waiting_.front().lock();
            waiting_.pop_front();
            // The asker has let go, or stopped waiting.
            if (!request || tick_diff(tick_ms32(), request->deadline) >= 0) continue;

            const auto look_up = settings_.look_up;
            lock.unlock();
            std::optional<uint32_t> ip;
            try {
                ip = look_up ? look_up(request->host) : os::resolve(request->host);
            } catch (const std::exception&) {
                // Counts as not found; the thread goes on with the others.
            }
            if (ip) request->ip.store(*ip, std::memory_order_relaxed);
            request->state.store(ip ? netx_lookup_state::found : netx_lookup_state::not_found,
                                 std::memory_order_release);
            lock.lock();
        }
        // Let go while the lock is still held, so that a new thread is started for a lookup that comes now.
        const auto self = std::ranges::find_if(threads_, &jthread::is_current);
        if (self == threads_.end()) return;
        jthread leaving = std::move(*self);
        threads_.erase(self);
        lock.unlock();
        leaving.join();
    }

    std::mutex mutex_;
    netx_resolver_settings settings_;
    std::deque<std::weak_ptr<netx_lookup::request>> waiting_;
    std::list<jthread> threads_;
};

}  // namespace

const char* netx_lookup_state_text(netx_lookup_state state) {
    switch (state) {
        case netx_lookup_state::waiting: return "waiting";
        case netx_lookup_state::found: return "found";
        case netx_lookup_state::not_found: return "not found";
        case netx_lookup_state::timed_out: return "no answer in time";
        case netx_lookup_state::crowded: return "too many lookups waiting";
    }
    return "?";
}

netx_lookup::netx_lookup(const std::string& host) : host_(host) {
    if (const auto ip = netx_dotted_ip(host)) {
        request_ = std::make_shared<request>();
        request_->ip = *ip;
        final_ = netx_lookup_state::found;
    } else if (host.empty()) {
        final_ = netx_lookup_state::not_found;
    } else if (!(request_ = resolver::instance().submit(host))) {
        final_ = netx_lookup_state::crowded;
    }
}

netx_lookup_state netx_lookup::state(uint32_t now_ms) {
    if (final_) return *final_;
    const netx_lookup_state answer = request_->state.load(std::memory_order_acquire);
    if (answer != netx_lookup_state::waiting) {
        final_ = answer;
    } else if (tick_diff(now_ms, request_->deadline) >= 0) {
        final_ = netx_lookup_state::timed_out;
    }
    return final_.value_or(netx_lookup_state::waiting);
}

std::optional<uint32_t> netx_lookup::ip() const {
    if (final_ != netx_lookup_state::found) return std::nullopt;
    return request_->ip.load(std::memory_order_relaxed);
}

netx_resolver_settings netx_resolver_configure(netx_resolver_settings settings) {
    return resolver::instance().configure(std::move(settings));
}

std::optional<uint32_t> netx_dotted_ip(std::string_view host) {
    uint32_t ip = 0;
    const char* next = host.data();
    const char* const end = next + host.size();
    for (int part = 0; part < 4; ++part) {
        if (part > 0 && (next == end || *next++ != '.')) return std::nullopt;
        uint32_t value = 0;
        const auto [after, error] = std::from_chars(next, end, value);
        // The system reads "010" as octal: such texts are left to it.
        const bool plain = after - next == 1 || (after - next <= 3 && *next != '0');
        if (error != std::errc() || after == next || !plain || value > 255) return std::nullopt;
        ip = ip << 8 | value;
        next = after;
    }
    return next == end ? std::optional(ip) : std::nullopt;
}

}  // namespace jme
