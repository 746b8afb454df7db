#include "p2p_media/messages.h"

#include <algorithm>
#include <array>

#include "jmedia_format/format_blocks.h"
#include "p2p_media/scheme.h"

namespace jme::p2p_media {
namespace {

constexpr std::string_view watch_counts_key = "link.watch_counts";

/// Sets the keys that begin with the scheme's name. An empty text and the id 0 set nothing.
struct field_writer {
    std::string_view prefix;
    media_params& params;

    void text(std::string_view key, std::string_view value) const {
        media_params_set(params, key_of(prefix, key), value);
    }
    void id(std::string_view key, uint32_t value) const {
        if (value != 0) media_params_set_int(params, key_of(prefix, key), static_cast<int32_t>(value));
    }
};

struct field_reader {
    std::string_view prefix;
    const media_params& params;

    std::string text(std::string_view key) const { return media_params_get(params, key_of(prefix, key)).value_or(""); }
    uint32_t id(std::string_view key) const {
        return static_cast<uint32_t>(media_params_get_int(params, key_of(prefix, key)));
    }
};

std::optional<std::string> write_message(const media_params& params) {
    std::array<char, max_message_length + 1> buffer;
    const int length = media_params_2_desc(params, buffer);
    if (length < 0) return std::nullopt;
    return std::string(buffer.data(), static_cast<size_t>(length));
}

byte_vector padded(byte_span block, size_t size) {
    byte_vector whole = to_vector(block);
    whole.resize(std::max(size, whole.size()));
    return whole;
}

media_type_ref read_type(const media_params& params) {
    const auto text = [&](std::string_view key) { return media_params_get(params, key).value_or(""); };
    const std::string major = text("major"), sub = text("sub"), block = text("format");
    const int32_t valid_length = media_params_get_int(params, "format_valid_len");
    if (valid_length < 0 || valid_length > std::ssize(block)) return nullptr;

    media_type_ref type = media_type_create({major, sub, block.size(), bytes_of(block).first(valid_length)});
    const std::optional<media_capability> carried = media_capability_create(carried_types);
    return type && carried && carried->accepts(*type) && is_sound_format(*type, type->format) ? type : nullptr;
}

}  // namespace

std::optional<media_params> read_message(byte_span message) {
    if (message.empty() || message.size() > max_message_length) return std::nullopt;
    return media_params_create(text_of(message));
}

bool is_sound_format(const media_type& type, byte_span block) {
    if (type.is("video", "h264/nal")) return video_h264_fmt::read(padded(block, video_h264_fmt::size)).has_value();
    if (type.is("audio", "aac/adts")) return audio_aac_fmt::read(padded(block, audio_aac_fmt::size)).has_value();
    return true;
}

channel_request channel_request::read(std::string_view prefix, const media_params& params) {
    const field_reader in{prefix, params};
    return {in.text("src"), in.text("channel.class.from")};
}

std::optional<std::string> channel_request::write(std::string_view prefix) const {
    media_params params;
    const field_writer out{prefix, params};
    out.text("type", link_type);
    out.text("src", src);
    out.text("channel.class.from", from_class);
    return write_message(params);
}

std::optional<stream_request> stream_request::read(std::string_view prefix, const media_params& params) {
    const field_reader in{prefix, params};
    stream_request request{.type = read_type(params),
                           .ctrl_link_id = in.id("ctrl_link_id"),
                           .from = {in.text("from.id"), in.id("from.link_id")},
                           .mirror_control = {in.text("mirror.id"), in.id("mirror.ctrl_link_id")},
                           .mirror_link_id = in.id("mirror.link_id")};
    if (!request.type || (request.is_mirror() && !request.mirror_control)) return std::nullopt;
    return request;
}

std::optional<std::string> stream_request::write(std::string_view prefix) const {
    media_params params;
    const field_writer out{prefix, params};
    out.text("type", link_type);
    media_params_set(params, "major", type->major);
    media_params_set(params, "sub", type->sub);
    // Whole, because its length is all the room that the receiver has for a later format.
    media_params_set(params, "format", text_of(padded(type->format, type->format_capacity)));
    media_params_set_int(params, "format_valid_len", static_cast<int32_t>(type->format.size()));
    out.id("ctrl_link_id", ctrl_link_id);
    out.text("from.id", from.peer_id);
    out.id("from.link_id", from.link_id);
    out.text("mirror.id", mirror_control.peer_id);
    out.id("mirror.ctrl_link_id", mirror_control.link_id);
    out.id("mirror.link_id", mirror_link_id);
    return write_message(params);
}

std::optional<media_event> media_event::read(std::string_view prefix, const media_params& params) {
    const field_reader in{prefix, params};
    media_event event{.type = in.text("event.type"), .sub = in.text("event.sub"), .params = params};
    if (event.type.empty() || event.sub.empty()) return std::nullopt;
    if (!in.text("event.target.link_id").empty()) event.target_link_id = in.id("event.target.link_id");
    return event;
}

std::optional<std::string> media_event::write(std::string_view prefix) const {
    media_params all = params;
    // A relay sends on parameters that a peer wrote, and a key may repeat. One that was left would let that peer
    // choose what kind of event the relay sends.
    const std::string own_keys = key_of(prefix, "event.");
    for (const media_param& pair : params.pairs()) {
        if (pair.key.starts_with(own_keys)) media_params_set(all, pair.key, {});
    }
    const field_writer out{prefix, all};
    out.text("event.type", type);
    out.text("event.sub", sub);
    out.id("event.target.link_id", target_link_id.value_or(0));
    return write_message(all);
}

consumer_report consumer_report::read(std::string_view prefix, const media_params& params) {
    const field_reader in{prefix, params};
    return {media_params_get_int(params, watch_counts_key), {in.text("to.peer_id"), in.id("to.ctrl_link_id")}};
}

media_params consumer_report::to_params(std::string_view prefix) const {
    media_params params;
    media_params_set_int(params, watch_counts_key, watch_counts);
    const field_writer out{prefix, params};
    out.text("to.peer_id", to.peer_id);
    out.id("to.ctrl_link_id", to.link_id);
    return params;
}

}  // namespace jme::p2p_media
