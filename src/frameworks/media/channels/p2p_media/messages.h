// The parameter texts that two peers exchange: link requests and media events. No state, and no links.
//
// `prefix` is the scheme's name, with which most keys begin. `write` gives nothing for a text that would be too long.
// Link ids travel as signed decimals, and 0 is none.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "jmedia/params.h"
#include "jmedia/type.h"

namespace jme::p2p_media {

inline constexpr size_t max_message_length = 1023;

/// What a sender takes, and so all that a receiver accepts.
inline constexpr const char* carried_types = "pack:video/h264/nal,video/flv1,audio/aac/adts,audio/nellymoser";

inline constexpr std::string_view format_control = "notify.format";
inline constexpr std::string_view format_data_key = "notify.format.data";

/// Nothing for an empty text, or one that is longer than any peer writes.
std::optional<media_params> read_message(byte_span message);

/// Whether the lengths inside a peer's format block stay within their fields.
bool is_sound_format(const media_type& type, byte_span block);

/// A link as a third node names it: by the peer at one end, and by the id that one of the ends has for it.
struct remote_link {
    std::string peer_id;
    uint32_t link_id = 0;

    explicit operator bool() const { return !peer_id.empty() && link_id != 0; }
    bool operator==(const remote_link&) const = default;
};

/// Opens a control link.
struct channel_request {
    static constexpr std::string_view link_type = "channel";

    std::string src;
    std::string from_class;

    static channel_request read(std::string_view prefix, const media_params& params);
    std::optional<std::string> write(std::string_view prefix) const;
};

/// Opens a stream link or, without `ctrl_link_id`, a mirror.
struct stream_request {
    static constexpr std::string_view link_type = "istream";

    media_type_ref type;
    uint32_t ctrl_link_id = 0;  ///< the receiver's id of the control link on the same tunnel
    remote_link from;           ///< of a relayed stream: its sender, and the relay's id of the link from there

    remote_link mirror_control;   ///< the relay, and the receiver's id of its control link to it
    uint32_t mirror_link_id = 0;  ///< the relay's id of the link that the mirror bypasses

    bool is_mirror() const { return ctrl_link_id == 0; }

    /// Nothing for a type that no sender carries, or a format block that cannot be right.
    static std::optional<stream_request> read(std::string_view prefix, const media_params& params);
    std::optional<std::string> write(std::string_view prefix) const;
};

/// One message of a control link.
struct media_event {
    std::string type;                        ///< "ctrl" or "link"
    std::string sub;                         ///< the control's name; "linked" or "unlinked"
    std::optional<uint32_t> target_link_id;  ///< the reader's id of the stream link that it is about
    media_params params;

    static std::optional<media_event> read(std::string_view prefix, const media_params& params);
    std::optional<std::string> write(std::string_view prefix) const;
};

/// The parameters of a "link" event: who takes a stream at its receiver.
struct consumer_report {
    int32_t watch_counts = 0;
    remote_link to;  ///< when the first consumer sends it on: the next receiver, and that one's id of its control link

    static consumer_report read(std::string_view prefix, const media_params& params);
    media_params to_params(std::string_view prefix) const;
};

}  // namespace jme::p2p_media
