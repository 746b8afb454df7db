// The foundation has no outside peer: each figure for a large input stands beside the same for a small one.

#include <malloc.h>

#include <climits>
#include <cstdlib>

#include "../../tests/foundation/feed.h"
#include "bench/support/measure.h"
#include "jcore/container/hash_map.h"
#include "jcore/json/json.h"
#include "jcore/log/printf_ex.h"
#include "jcore/text/string_ex.h"

// Measures a suppressed log call, and how the cost of one item grows in JSON parsing, HTTP parsing
// and the hash map. growth gets its work from a prepare function at two sizes and times only the
// work returned, not its preparation. The replaced operator new counts allocations for the log
// measurement.
JME_LOG_TAG("bench.foundation");

namespace {

size_t allocations = 0;

}  // namespace

[[gnu::noinline]] void* operator new(size_t size) {
    ++allocations;
    return std::malloc(size);
}
[[gnu::noinline]] void operator delete(void* block) noexcept {
    std::free(block);
}
[[gnu::noinline]] void operator delete(void* block, size_t) noexcept {
    std::free(block);
}

namespace jme::bench {
namespace {

void suppressed_log_call() {
    constexpr int calls = 10'000'000;
    JME_TRACE("%s", "registers this file");
    // Read after the first trace, so what registering the file allocates stays out of the count.
    const size_t before = allocations;
    const double ours = best_cpu_seconds([] {
        // A string of 100 characters does not fit inside the std::string object, so building the
        // argument would allocate; a count near zero shows that the macro skips its arguments.
        for (int i = 0; i < calls; ++i) JME_TRACE("f(%s)", std::string(100, 'x').c_str());
    });
    const size_t allocated = allocations - before;
    const double theirs = best_cpu_seconds(
        [] {
            char line[64];
            for (int i = 0; i < calls; ++i) benchmark::DoNotOptimize(std::snprintf(line, sizeof line, "f(%d)", i));
        },
        1);
    report({format("log: a suppressed call (%zu allocations)", allocated), "ns", ours / calls * 1e9,
            "snprintf of a number", theirs / calls * 1e9, "near 0"});
}

/// `prepare` gives the work for a number of items.
void growth(const std::string& what, const std::function<std::function<void()>(uint32_t)>& prepare) {
    // Linear work costs the same per item at both sizes; quadratic work would show 400,000 /
    // 25,000 = 16 times as much.
    const auto ns_each = [&](uint32_t items) { return best_cpu_seconds(prepare(items)) / items * 1e9; };
    report({what + ", of 400,000", "ns", ns_each(400'000), "of 25,000", ns_each(25'000), "near 1"});
}

std::function<void()> json_parsing(uint32_t members) {
    std::string text = "{";
    for (uint32_t i = 0; i < members; ++i) text += format("key%u:['text\\n',%u],", i, i);
    return [text = text + "end:0}"] { benchmark::DoNotOptimize(json_decode(text)); };
}

std::function<void()> http_parsing(uint32_t chunks) {
    std::string text = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    // The size 10 is hexadecimal and matches the 16 bytes after it.
    for (uint32_t i = 0; i < chunks; ++i) text += "10\r\n0123456789abcdef\r\n";
    return [text = text + "0\r\n\r\n"] { test::feed(*http_msg_create(), text, 1460); };
}

std::function<void()> map_churn(uint32_t items) {
    struct item {
        uint32_t id;
    };
    return [items] {
        hash_map<item, &item::id> map;
        for (uint32_t id = 0; id < items; ++id) {
            hash_map_add(map, item{id});
            // Id 1 removes 0, 3 removes 1, 5 removes 2: each removed id is present and goes once,
            // and half the items remain.
            if (id % 2 != 0) hash_map_del(map, id / 2);
        }
    };
}

}  // namespace
}  // namespace jme::bench

int main() {
    using namespace jme::bench;
    // Freed memory is kept, or only the large inputs would pay for page faults in every round.
    mallopt(M_TRIM_THRESHOLD, INT_MAX);
    // A block mapped on its own would return to the system when freed, whatever the trim
    // threshold, so large blocks must come from the heap too.
    mallopt(M_MMAP_MAX, 0);
    suppressed_log_call();
    growth("json: parsing one member", json_parsing);
    growth("http: parsing one chunk", http_parsing);
    growth("hash map: churning one item", map_churn);
}
