#include "jsdp/sdp.h"

#include <algorithm>

#include "jcore/log/printf_ex.h"
#include "jcore/text/numbers.h"
#include "jcore/text/string_ex.h"

JME_LOG_TAG("lib.jlib.jsdp.sdp");

namespace jme {
namespace {

constexpr std::string_view line_types = "abceikmoprstuvz";

std::string_view take_word(std::string_view& rest) {
    rest = trim_left(rest);
    return take_until(rest, blanks);
}

/// "name:value" as any record of two texts.
template <class Pair>
Pair split_at_colon(std::string_view value) {
    const std::string_view name = take_until(value, ":");
    return {name, value};
}

sdp_media read_media(std::string_view value) {
    sdp_media media;
    for (auto* field : {&media.media, &media.port, &media.proto, &media.format}) *field = take_word(value);
    return media;
}

void read_line(sdp_session& session, char type, std::string_view value) {
    sdp_section& section = session.medias.empty() ? static_cast<sdp_section&>(session) : session.medias.back();
    switch (type) {
        case 'v': session.version = value; break;
        case 'o': session.origin = value; break;
        case 's': session.session_name = value; break;
        case 'u': session.uri = value; break;
        case 'e': session.email = value; break;
        case 'p': session.phone = value; break;
        case 'z': session.zone = value; break;
        case 't': session.times.push_back({take_word(value), take_word(value)}); break;
        case 'r': session.repeat = {take_word(value), take_word(value), value}; break;
        case 'm': session.medias.push_back(read_media(value)); break;
        case 'i': section.info = value; break;
        case 'c': section.connection = {take_word(value), take_word(value), take_word(value)}; break;
        case 'k': section.key = split_at_colon<sdp_key>(value); break;
        case 'a': section.attributes.push_back(split_at_colon<sdp_attribute>(value)); break;
        case 'b': section.bandwidths.push_back(split_at_colon<sdp_bandwidth>(value)); break;
    }
}

/// What follows the payload type in the attribute `name` of the media's own payload type.
std::optional<std::string_view> format_attribute(const sdp_media& media, std::string_view name) {
    for (const sdp_attribute& attribute : media.attributes) {
        std::string_view value = attribute.value;
        if (attribute.name == name && take_word(value) == media.format) return trim(value);
    }
    return std::nullopt;
}

}  // namespace

std::optional<sdp_session> sdp_create(std::string_view text) {
    if (text.empty()) {
        JME_ERR("sdp_create() failed: giving string is null.");
        return std::nullopt;
    }
    sdp_session session;
    while (text.size() >= 2) {
        const char type = text[0];
        if (text[1] != '=' || line_types.find(type) == std::string_view::npos) {
            text.remove_prefix(1);
            continue;
        }
        text.remove_prefix(2);
        if (text.empty() && (type == 'a' || type == 'b')) {
            JME_ERR("sdp_create() parse string failed: %s.",
                    type == 'a' ? "attribute's content is null" : "failed because content of string is null");
            return std::nullopt;
        }
        read_line(session, type, trim_right(take_until(text, "\n"), "\r"));
    }
    return session;
}

const sdp_attribute* sdp_media_find_attr(const sdp_section& media, std::string_view name) {
    const auto found = std::ranges::find(media.attributes, name, &sdp_attribute::name);
    return found == media.attributes.end() ? nullptr : &*found;
}

std::optional<sdp_rtpmap> sdp_media_rtpmap(const sdp_media& media) {
    auto value = format_attribute(media, "rtpmap");
    if (!value) return std::nullopt;
    return sdp_rtpmap{take_until(*value, "/"), parse_unsigned<uint32_t>(take_until(*value, "/")).value_or(0)};
}

std::optional<std::string_view> sdp_media_format_param(const sdp_media& media, std::string_view name) {
    for (std::string_view param : split(format_attribute(media, "fmtp").value_or(""), ";, \t")) {
        if (equals_nocase(take_until(param, "="), name)) return param;
    }
    return std::nullopt;
}

}  // namespace jme
