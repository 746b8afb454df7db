// A session description (RFC 4566), read tolerantly into views of its text. Pure functions: any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace jme {

struct sdp_connection {
    std::string_view network_type, address_type, address;
};

struct sdp_key {
    std::string_view method, value;
};

struct sdp_attribute {
    std::string_view name, value;
};

struct sdp_bandwidth {
    std::string_view type, value;
};

struct sdp_time {
    std::string_view start, stop;
};

struct sdp_repeat {
    std::string_view interval, duration, offsets;
};

/// The lines that the session and each of its media may carry.
struct sdp_section {
    std::string_view info;
    sdp_connection connection;
    sdp_key key;
    std::vector<sdp_attribute> attributes;
    std::vector<sdp_bandwidth> bandwidths;
};

struct sdp_media : sdp_section {
    std::string_view media, port, proto;
    std::string_view format;  ///< the first payload type only
};

struct sdp_session : sdp_section {
    std::string_view version, origin, session_name, uri, email, phone, zone;
    std::vector<sdp_time> times;
    sdp_repeat repeat;
    std::vector<sdp_media> medias;
};

/// `text` must outlive the result. What is no known line is skipped. Nothing for an empty text, or for one that breaks
/// off right behind "a=" or "b=".
std::optional<sdp_session> sdp_create(std::string_view text);

/// The first attribute of exactly that name, or null.
const sdp_attribute* sdp_media_find_attr(const sdp_section& media, std::string_view name);

/// What "a=rtpmap:96 H264/90000" says.
struct sdp_rtpmap {
    std::string_view encoding;
    uint32_t clock_rate = 0;  ///< 0 unless it is a number
};

inline constexpr std::string_view sdp_h264_encoding = "H264";
inline constexpr std::string_view sdp_aac_encoding = "mpeg4-generic";

/// The mapping of the media's payload type.
std::optional<sdp_rtpmap> sdp_media_rtpmap(const sdp_media& media);

/// One value from the "a=fmtp" line of the media's payload type. Letter case does not matter in `name`.
std::optional<std::string_view> sdp_media_format_param(const sdp_media& media, std::string_view name);

}  // namespace jme
