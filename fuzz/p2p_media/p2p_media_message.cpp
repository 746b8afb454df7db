// A peer's parameter text, read as each kind of message. What a relay sends on must say what the relay meant.
#include "fuzz.h"
#include "p2p_media/messages.h"

namespace jme {
namespace {

using namespace p2p_media;

constexpr std::string_view prefix = "rtdp";

// A request that cannot be read or written is no failure. One that can be written must read back
// with the same meaning, even if its text differs from the peer's.
void check_stream_request(const media_params& params) {
    const auto request = stream_request::read(prefix, params);
    const auto text = request ? request->write(prefix) : std::nullopt;
    if (!text) return;
    const auto again = stream_request::read(prefix, media_params_create(*text));
    FUZZ_CHECK(again && again->type->same_as(*request->type) && again->type->format == request->type->format);
    FUZZ_CHECK(again->from == request->from && again->mirror_control == request->mirror_control);
}

// The peer's parameters travel inside an event of the relay's own. Whatever keys they use, they
// must not change its type or sub, nor give it a target that the relay left empty.
void check_forwarded_event(const media_params& params) {
    const auto text = media_event{"ctrl", "idr", {}, params}.write(prefix);
    if (!text) return;
    const auto forwarded = media_event::read(prefix, media_params_create(*text));
    FUZZ_CHECK(forwarded && forwarded->type == "ctrl" && forwarded->sub == "idr" && !forwarded->target_link_id);
}

}  // namespace

void fuzz(byte_span input) {
    const auto params = read_message(input);
    if (!params) return;
    // The results of these three reads are dropped, as the readers need only cope with any
    // parameters.
    channel_request::read(prefix, *params);
    media_event::read(prefix, *params);
    consumer_report::read(prefix, *params);
    check_stream_request(*params);
    check_forwarded_event(*params);
}

}  // namespace jme
