// The input is a store's directory: a 16-bit length and the content for each of the files below. Whatever they hold,
// the store opens, and compacting and reopening it keep every key that could be read.
#include <filesystem>
#include <map>
#include <string>

#include "fuzz.h"
#include "jcore/depository/depository.h"
#include "platforms/api/file.h"
#include "platforms/api/system.h"

namespace jme {
namespace {

using contents = std::map<std::string, std::string>;

// The order is part of the input format, as each name takes the next length and content. Number 2
// is left out, so the store meets a gap in its data files.
constexpr const char* file_names[] = {"00000000.ddat", "00000001.ddat", "00000003.ddat",    "00000000.didx",
                                      "00000001.didx", "00000000.dftc", "00000001.didx.bak"};

// The process id keeps fuzzers that run side by side out of each other's files. In `fuzz` this is
// declared before the store and so is destroyed after it.
struct scratch {
    scratch() { std::filesystem::create_directory(path); }
    ~scratch() { std::filesystem::remove_all(path); }

    std::string path = std::filesystem::temp_directory_path() / ("jme-fuzz-dps-" + std::to_string(os::process_id()));
};

// A record that is refused does not end the pass: results up to `dps_fetch_record_refused` read
// on, and a greater one other than 0 stops it. Keys and values are copied, since the next fetch
// overwrites both spans.
contents fetch_all(depository& store, int task) {
    contents found;
    byte_span key;
    dps_value value;
    for (int result = 0; result == 0 || result <= dps_fetch_record_refused;) {
        result = dps_fetch(store, task, 0, key, value);
        if (result == 0) found[std::string(text_of(key))] = text_of(value.data);
    }
    return found;
}

}  // namespace

void fuzz(byte_span input) {
    const scratch dir;
    byte_reader in(input);
    for (const char* name : file_names) {
        const size_t size = in.le16();
        // A length beyond the end of the input is cut to what is left. An empty content makes no
        // file, so a length of 0 tries the store with that file absent.
        const byte_span content = in.take(std::min(size, in.remaining()));
        if (!content.empty()) os::file(dir.path + '/' + name, os::open_mode::create).write_at(0, content);
    }
    const auto open = [&] { return dps_create("binary", dir.path, 0, 0, {.file_size = 200, .hold_size = 64}); };

    auto store = open();
    FUZZ_CHECK(store);
    // This task number does not come from `dps_fetch_open`, and what it finds is dropped: the pass
    // need only come to an end.
    fetch_all(*store, 32);
    const contents before = fetch_all(*store, dps_fetch_open(*store));
    FUZZ_CHECK(dps_set(*store, 0, bytes_of("a key of the fuzzer's own"), bytes_of("value")) == 0);
    FUZZ_CHECK(dps_defrag(*store, UINT32_MAX) == dps_defrag_done);
    FUZZ_CHECK(dps_check(*store) == 0);
    // The first store is gone before the second opens, so `after` shows what reached the files and
    // not what was held in memory.
    dps_destroy(std::move(store));

    store = open();
    FUZZ_CHECK(store);
    const contents after = fetch_all(*store, dps_fetch_open(*store));
    FUZZ_CHECK(after.contains("a key of the fuzzer's own"));
    // Keys are compared but not values, because the input may already hold the fuzzer's own key,
    // whose value the set above replaces.
    for (const auto& [key, value] : before) FUZZ_CHECK(after.contains(key));
}

}  // namespace jme
