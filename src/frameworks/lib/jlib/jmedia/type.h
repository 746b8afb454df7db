// Media types such as "video/h264/nal", and the lists of them that a channel class accepts or produces.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jcore/container/bytes.h"
#include "jmedia/object.h"

namespace jme {

enum class media_content { other = 0, video = 1, audio = 2 };

/// A type to be made: `{"video", "yuv/420p", video_yuv_fmt::size, block}`. It owns nothing.
struct media_type_desc {
    std::string_view major;
    std::string_view sub;
    size_t format_capacity = 0;  ///< the longest block that the type may be given, now or later
    byte_span format;
};

class media_type;
using media_type_ref = std::shared_ptr<const media_type>;

/// Never changes, so any thread may read it. A stream whose format changes gets a new type.
class media_type {
public:
    explicit media_type(const media_type_desc& desc);

    const std::string major;  ///< "video"
    const std::string sub;    ///< "h264/nal"; in a pattern, "*" stands for any
    const size_t format_capacity;
    const byte_vector format;  ///< empty until known; see "jmedia_format/format_blocks.h"
    const media_content content;

    media_type_desc desc() const { return {major, sub, format_capacity, format}; }
    std::string text() const { return major + '/' + sub; }

    bool is(std::string_view other_major, std::string_view other_sub) const {
        return major == other_major && sub == other_sub;
    }
    bool same_as(const media_type& other) const { return is(other.major, other.sub); }

    /// With this type as the pattern.
    bool matches(const media_type& type) const { return major == type.major && (sub == "*" || sub == type.sub); }

    /// The next version of this type, with another block.
    media_type_ref with_format(byte_span block) const;
    bool is_version_of(const media_type& other) const { return lineage_ == other.lineage_; }

private:
    media_census_entry census_{media_kind::type};
    uint64_t lineage_;
};

/// Null for an empty major or sub, or a block above the capacity.
media_type_ref media_type_create(const media_type_desc& desc);

/// Splits a type's text at its first '/'. The sub is empty when that is missing, first or last.
media_type_desc media_type_split(std::string_view text);

/// A text such as "pack:audio/aac/adts,video/*", parsed. Only the protocol "pack" is exchanged through streams; others
/// describe the outer side of a class.
struct media_capability {
    std::string protocol;
    int sign = 0;  ///< +1 or -1 when the protocol was written with a trailing '+' or '-'
    std::vector<media_type_ref> types;
    media_census_entry census{media_kind::capability};

    bool is_pack() const { return protocol == "pack"; }
    bool accepts(const media_type& type) const;
};

/// Nothing for a text without a protocol or without any valid type.
std::optional<media_capability> media_capability_create(std::string_view text);

}  // namespace jme
