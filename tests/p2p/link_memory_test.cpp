// What a node keeps for the links that strangers open on it. Every allocation of this program is counted: by the
// sanitizer's allocator where there is one, and otherwise by the operators below.
#include <atomic>
#include <cstdlib>
#include <new>

#include "transport_fixture.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define COUNTED_BY_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define COUNTED_BY_SANITIZER 1
#endif
#endif

#ifdef COUNTED_BY_SANITIZER
#include <sanitizer/allocator_interface.h>

namespace {

int64_t live_bytes() {
    return static_cast<int64_t>(__sanitizer_get_current_allocated_bytes());
}

}  // namespace

#else
namespace {

// Constant initialization puts this in place before other static objects are constructed, so their
// allocations are counted too. It is atomic because operator new may run on any thread.
std::atomic<int64_t> counted_bytes{0};

int64_t live_bytes() {
    return counted_bytes;
}

/// Keeps the size in front of the block, which stays aligned for any type.
constexpr size_t prefix = alignof(std::max_align_t);

// Allocates prefix bytes more than asked but counts only the asked size: with a prefix of 16, a
// request for 100 takes 116 from malloc and adds 100. On failure it returns null and leaves the
// count as it was.
[[gnu::noinline]] void* counted(size_t size) {
    auto* block = static_cast<unsigned char*>(std::malloc(size + prefix));
    if (!block) return nullptr;
    *reinterpret_cast<size_t*>(block) = size;
    counted_bytes += static_cast<int64_t>(size);
    return block + prefix;
}

// Accepts only pointers that counted() returned, since it steps back by prefix to find both the
// size and the address malloc gave. Deleting a null pointer must do nothing, hence the early
// return.
[[gnu::noinline]] void uncounted(void* memory) {
    if (!memory) return;
    auto* block = static_cast<unsigned char*>(memory) - prefix;
    counted_bytes -= static_cast<int64_t>(*reinterpret_cast<size_t*>(block));
    std::free(block);
}

}  // namespace

// The new and delete forms below share one pair of functions and have to be replaced together: a
// block with a prefix must not reach a delete that knows nothing of it.
[[gnu::noinline]] void* operator new(size_t size) {
    if (void* memory = counted(size)) return memory;
    throw std::bad_alloc();
}
[[gnu::noinline]] void* operator new[](size_t size) {
    if (void* memory = counted(size)) return memory;
    throw std::bad_alloc();
}
[[gnu::noinline]] void* operator new(size_t size, const std::nothrow_t&) noexcept {
    return counted(size);
}
[[gnu::noinline]] void* operator new[](size_t size, const std::nothrow_t&) noexcept {
    return counted(size);
}
[[gnu::noinline]] void operator delete(void* memory) noexcept {
    uncounted(memory);
}
[[gnu::noinline]] void operator delete[](void* memory) noexcept {
    uncounted(memory);
}
// The size passed in is ignored, as the one stored in front of the block is subtracted.
[[gnu::noinline]] void operator delete(void* memory, size_t) noexcept {
    uncounted(memory);
}
[[gnu::noinline]] void operator delete[](void* memory, size_t) noexcept {
    uncounted(memory);
}
[[gnu::noinline]] void operator delete(void* memory, const std::nothrow_t&) noexcept {
    uncounted(memory);
}
[[gnu::noinline]] void operator delete[](void* memory, const std::nothrow_t&) noexcept {
    uncounted(memory);
}
#endif

namespace jme::test {
namespace {

class strangers_links : public on_both_transports {};
INSTANTIATE_ON_BOTH_TRANSPORTS(strangers_links);

TEST_P(strangers_links, hold_little_until_they_carry_something) {
    silence_logs();
    recorded_node& victim = add({.p2pid = "victim", .proxy_local = true, .proxy_port = {1}}, {.ip = public_ip(5)});
    const endpoint victim_address{public_ip(5), 1};
    constexpr int fakes = 256;
    std::vector<scripted_peer> peers;
    peers.reserve(fakes);
    for (uint16_t port = 1; port <= fakes; ++port) {
        peers.emplace_back(internet, kind, endpoint{public_ip(66), port}, victim_address);
    }
    internet.run_for(100);

    // Taken after the peers are built and have run, so that their own construction is not charged
    // to the links.
    const int64_t before = live_bytes();
    for (size_t i = 0; i < peers.size(); ++i) {
        scripted_peer& fake = peers[i];
        fake.connect({.from_p2pid = std::to_string(i)});
        fake.send_message(hex("00000000 01000000 01000080 00000000"));
    }
    internet.run_for(3000);
    // The averages divide by fakes, so if some links had not arrived, the bounds would be met too
    // easily.
    ASSERT_EQ(victim.invited.size(), size_t{fakes});
    // Keeping the times of 512 sends, room for a window of fragments and four meters from the start costs 13 to 15 KB.
    EXPECT_LT((live_bytes() - before) / fakes, 6000) << "bytes for each tunnel with its link";

    internet.run_for(40'000);
    ASSERT_TRUE(
        std::ranges::all_of(victim.invited, [](const link_end& end) { return end.told(link_notify_released); }));
    // The records hold references that could keep ended links alive. Against the same baseline,
    // less than 512 * 256 = 131,072 bytes may then remain in all.
    for (link_end& end : victim.invited) end.link.reset();
    EXPECT_LT((live_bytes() - before) / fakes, 512) << "only this test's own records of the links are left";
}

}  // namespace
}  // namespace jme::test
