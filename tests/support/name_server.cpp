/*
 * Puts a scripted lookup in the resolver's settings: it answers from a map or parks the caller on
 * a condition variable. The constructor keeps the settings it replaced, and the destructor hands
 * them back before it wakes the parked lookups. Hook and object share one state, guarded by one
 * mutex.
 */
#include "support/name_server.h"

#include <condition_variable>
#include <mutex>
#include <optional>

namespace jme::test {

struct test_name_server::state {
    std::optional<uint32_t> look_up(const std::string& host) {
        std::unique_lock lock(mutex);
        asked.push_back(host);
        if (const auto found = known.find(host); found != known.end()) return found->second;
        if (host.ends_with(".invalid")) return std::nullopt;
        ++held;
        // Waiting gives up the mutex, so other lookups, `held` and `release` can go on.
        // `releasing` is never reset: later unknown names return at once.
        released.wait(lock, [&] { return releasing; });
        --held;
        return std::nullopt;
    }

    std::map<std::string, uint32_t> known;
    std::mutex mutex;
    std::condition_variable released;
    std::vector<std::string> asked;
    size_t held = 0;
    bool releasing = false;
};

test_name_server::test_name_server(std::map<std::string, uint32_t> known, netx_resolver_settings bounds)
    : state_(std::make_shared<state>()) {
    state_->known = std::move(known);
    // The hook owns a reference to the state and does not capture `this`.
    bounds.look_up = [shared = state_](const std::string& host) { return shared->look_up(host); };
    before_ = netx_resolver_configure(std::move(bounds));
}

test_name_server::~test_name_server() {
    netx_resolver_configure(std::move(before_));
    release();
}

std::vector<std::string> test_name_server::asked() const {
    const std::lock_guard lock(state_->mutex);
    return state_->asked;
}

size_t test_name_server::held() const {
    const std::lock_guard lock(state_->mutex);
    return state_->held;
}

void test_name_server::release() {
    const std::lock_guard lock(state_->mutex);
    state_->releasing = true;
    state_->released.notify_all();
}

}  // namespace jme::test
