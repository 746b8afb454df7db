// The "data" of the events that tell the page about the graph. docs/api.md shows each.
#pragma once

#include "jcore/json/json.h"
#include "jmedia/channel.h"

namespace jme {

/// Adds the parameters to `object` as strings. A key with dots lies in one object for each of its beginnings: "a.b.c"
/// in "a.b", and that in "a".
void media_params_to_json(const media_params& params, json_node& object);

/// `{type: {major, sub}}`
json_ptr stream_type_data(const media_stream& stream);

/// `{src, target}`: the two ends of an event about an output stream of `channel`.
json_ptr stream_pair_data(const media_channel& channel, const ctx_event& event);

/// `{channel, event}`: the beginning of a notice.
json_ptr notice_data(const media_channel& channel, const ctx_event& event);

}  // namespace jme
