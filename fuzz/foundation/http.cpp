#include <filesystem>

#include "../../tests/foundation/feed.h"
#include "fuzz.h"
#include "jcore/text/string_ex.h"
#include "platforms/api/system.h"

namespace jme {
namespace {

/// A directory for exchanged files, for as long as the fuzzer runs.
struct scratch_directory {
    scratch_directory() { std::filesystem::create_directories(path); }
    ~scratch_directory() { std::filesystem::remove_all(path); }

    const std::filesystem::path path = std::filesystem::temp_directory_path() / format("jme-fuzz-%u", os::process_id());
};

/// All that a user can learn from the messages in `text`, as one string.
std::string outcome(std::string_view text, size_t piece, const http_msg_params& params) {
    auto msg = http_msg_create(nullptr, params);
    std::string seen;
    int result = test::feed(*msg, text, piece);
    for (; result == http_msg_complete; result = http_msg_append(*msg, 0)) {
        for (const http_field& field : msg->header().fields) seen.append(field.name).append(field.value);
        seen.append(msg->header().request.path).append(text_of(msg->body()));
        msg = http_msg_create(msg.get(), params);
    }
    return seen + std::to_string(result);
}

}  // namespace

void fuzz(byte_span input) {
    static const scratch_directory scratch;
    byte_reader in(input);
    const uint8_t choice = in.u8();
    const http_msg_params params{.file_exchange = choice >= 0x80, .path = scratch.path / "file"};
    const std::string_view text = text_of(in.rest());
    FUZZ_CHECK(outcome(text, SIZE_MAX, params) == outcome(text, 1 + choice % 16, params));
}

}  // namespace jme
