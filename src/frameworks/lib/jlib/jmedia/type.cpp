/*
 * Parses type and capability texts and builds the immutable types that streams share. A capability
 * text is cut at its colon and commas, each item is split into major and sub, and each usable item
 * becomes a pattern that accepts() later tries. Types made by with_format() carry on the lineage
 * of the type they came from, while any other type starts a new one.
 */
#include "jmedia/type.h"

#include <algorithm>

#include "jcore/log/printf_ex.h"
#include "jcore/text/string_ex.h"

JME_LOG_TAG("lib.jlib.jmedia.media_channel");

namespace jme {
namespace {

media_content content_of(std::string_view major) {
    if (equals_nocase(major, "video")) return media_content::video;
    if (equals_nocase(major, "audio")) return media_content::audio;
    return media_content::other;
}

uint64_t new_lineage() {
    static std::atomic<uint64_t> last = 0;
    return ++last;
}

/// Null, or the reason for failing.
const char* add_types(media_capability& capability, std::string_view text) {
    const size_t colon = text.find(':');
    std::string_view protocol = text.substr(0, colon);
    if (protocol.ends_with('+') || protocol.ends_with('-')) {
        capability.sign = protocol.ends_with('+') ? 1 : -1;
        protocol.remove_suffix(1);
    }
    if (colon == std::string_view::npos || protocol.empty()) return "failed with invalid protocol type[]";
    capability.protocol = protocol;

    for (const std::string_view item : split(text.substr(colon + 1), ",")) {
        if (const media_type_desc desc = media_type_split(item); !desc.sub.empty()) {
            capability.types.push_back(media_type_create(desc));
        }
    }
    return capability.types.empty() ? "failed have not any valid type(like audio/mp3)" : nullptr;
}

}  // namespace

media_type::media_type(const media_type_desc& desc)
    : major(desc.major),
      sub(desc.sub),
      format_capacity(desc.format_capacity),
      format(to_vector(desc.format)),
      content(content_of(desc.major)),
      lineage_(new_lineage()) {}

media_type_ref media_type::with_format(byte_span block) const {
    // The constructor checks nothing, so the block must already fit format_capacity. It also draws
    // a new lineage, which the next line replaces so that is_version_of() holds between the two.
    auto next = std::make_shared<media_type>(media_type_desc{major, sub, format_capacity, block});
    next->lineage_ = lineage_;
    return next;
}

media_type_ref media_type_create(const media_type_desc& desc) {
    if (desc.major.empty() || desc.sub.empty() || desc.format.size() > desc.format_capacity) {
        JME_ERR("media_type_create(major[%.*s], sub[%.*s], format_size[%zu], format_len[%zu]) invalid param.",
                JME_SV(desc.major), JME_SV(desc.sub), desc.format_capacity, desc.format.size());
        return nullptr;
    }
    return std::make_shared<media_type>(desc);
}

media_type_desc media_type_split(std::string_view text) {
    const std::string_view major = take_until(text, "/");
    return {major, major.empty() ? std::string_view() : text};
}

bool media_capability::accepts(const media_type& type) const {
    // A class whose protocol is not "pack" accepts nothing here, even when a pattern would match.
    return is_pack() && std::ranges::any_of(types, [&](const auto& pattern) { return pattern->matches(type); });
}

std::optional<media_capability> media_capability_create(std::string_view text) {
    media_capability capability;
    if (const char* reason = add_types(capability, text)) {
        JME_ERR("media___capability_add_types(types[%.*s]) %s.", JME_SV(text), reason);
        return std::nullopt;
    }
    return capability;
}

}  // namespace jme
