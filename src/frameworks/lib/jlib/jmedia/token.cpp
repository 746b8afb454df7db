/*
 * Keeps one process-wide table from numbers to weakly held objects, guarded by a single mutex. A
 * token enters its object when made and erases the entry when it goes; lookups in between turn the
 * number back into a shared pointer.
 */
#include "jmedia/token.h"

#include <mutex>
#include <unordered_map>

namespace jme {
namespace {

struct token_registry {
    struct entry {
        std::weak_ptr<void> object;
        const std::type_info* type;
    };

    std::mutex mutex;
    std::unordered_map<int64_t, entry> entries;
    int32_t last = 0;
};

/// Never destroyed, as tokens may go while the process exits.
token_registry& registry() {
    static auto* const instance = new token_registry;
    return *instance;
}

}  // namespace

media_token::~media_token() {
    if (value_ == 0) return;
    const std::lock_guard lock(registry().mutex);
    registry().entries.erase(value_);
}

int32_t media_token::enter(std::weak_ptr<void> object, const std::type_info& type) {
    auto& [mutex, entries, last] = registry();
    const std::lock_guard lock(mutex);
    do {
        // INT32_MAX % INT32_MAX + 1 is 1, so the count wraps without overflow and never yields 0,
        // the mark of an empty token.
        last = last % INT32_MAX + 1;
    } while (entries.contains(last));
    entries[last] = {std::move(object), &type};
    return last;
}

std::shared_ptr<void> media_token::look_up(int64_t value, const std::type_info& type) {
    const std::lock_guard lock(registry().mutex);
    const auto found = registry().entries.find(value);
    // A number entered for another type is answered like an unknown one. An entry can outlive its
    // object, and then lock() gives null.
    if (found == registry().entries.end() || *found->second.type != type) return nullptr;
    return found->second.object.lock();
}

}  // namespace jme
