// The engine: the library interface of jme. docs/api.md describes the JSON that goes in and comes out.
//
// Any thread may call any function here, also from inside a callback. Callbacks come on whichever thread caused them,
// possibly several at once, and no lock of the engine is held while they run.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "jcore/container/bytes.h"
#include "jcore/json/json.h"

namespace jme {

class mec;

enum mec_status : int32_t {
    mec_succeed = 0,
    mec_param_invalid = -1,  ///< also the answer of an engine that has been destroyed
    mec_chl_id_unknown = -2,
    mec_chl_id_missing = -3,
    mec_set_failed = -4,
    mec_canvas_resize_failed = -5,
    mec_method_unknown = -7,
    mec_chl_create_failed = -9,
    mec_play_failed = -23,
    mec_query_failed = -25,
};

enum mec_write_error : int32_t {
    mec_write_invalid = -1,
    mec_write_unknown_chl = -3,        ///< no such channel, or one without a "data:/" source
    mec_write_unsupported_type = -10,  ///< neither audio nor video, or a picture type that cannot be converted
    mec_write_scale_setup_failed = -11,
    mec_write_scale_failed = -12,
    mec_write_refused = -13,     ///< the format is incomplete, or the data does not match it
    mec_write_no_capture = -14,  ///< the channel's source does not carry this medium
    mec_write_unsupported_audio = -15,
};

/// Something that happened ("close", "link", "ctrl", "notify"), or the "result" of a method.
struct mec_event {
    std::string type;
    int32_t status = mec_succeed;
    std::string code;
    int32_t chl_id = 0;  ///< 0 when it concerns no channel
    std::string chl_type;
    std::string chl_url;
    json_ptr data;
};

/// One plane of a raw picture. The planes lie one after another in the pack's data.
struct mec_plane {
    int32_t stride = 0;  ///< bytes from row to row; negative when the rows are stored bottom-up
    int32_t size = 0;
    int32_t rows = 0;

    bool operator==(const mec_plane&) const = default;
};

/// What a pack holds. Fields that do not apply stay zero.
struct mec_format {
    int32_t version = 0;     ///< of the canvas: rises when its geometry changes; of coded media: 1 video, 2 audio
    std::string_view major;  ///< "video" or "audio"
    std::string_view sub;    ///< "yuv/420p", "bgr/24", ..., "h264"; "pcm", "aac/adts", "aac/raw"

    int32_t channels = 0;
    int32_t sample_rate = 0;
    int32_t sample_bits = 0;
    byte_span config;  ///< the AudioSpecificConfig; raw AAC needs it

    int32_t rotation = 0;  ///< degrees
    int32_t width = 0;
    int32_t height = 0;
    int32_t plane_count = 0;  ///< 1 to 4; give 1 for H.264, whose planes are not read
    std::array<mec_plane, 4> planes{};
    byte_span sps, pps;  ///< without start codes; not needed when the H.264 data carries them
};

inline constexpr uint8_t mec_key_frame = 1;  ///< in `mec_pack::flags[0]`

/// A picture, a block of sound or a coded frame. It only views its texts and bytes, for the length of a call.
struct mec_pack {
    int32_t chl_id = 0;  ///< 0 for the canvas and the speaker's sound, which belong to no channel
    mec_format format;
    uint32_t time_stamp = 0;  ///< milliseconds
    uint32_t counter = 0;
    int64_t wall_time = 0;  ///< milliseconds since 1970, or 0
    byte_span data;
    std::array<uint8_t, 4> flags{};
};

struct mec_desc {
    std::function<void(mec&, const mec_event&)> on_event;

    /// Receives the composed canvas, the speaker's PCM, and the coded frames of "data:" destinations.
    std::function<void(mec&, const mec_pack&)> on_pack;

    /// The host's settings: canvas, speaker, and for the first engine of a process the server ports and peer ids.
    std::string json;
};

/// Letting go of the last handle destroys the engine and, outside a callback, waits until nothing of it runs any more.
using mec_handle = std::shared_ptr<mec>;

/// `params` are the page's settings. Null on failure, and for the 17th engine of a process; `failure`, when given, then
/// says why where a person can mend it, such as a server's port that another program holds, and is empty otherwise.
mec_handle mec_create(mec_desc desc, std::string_view params = {}, std::string* failure = nullptr);

/// Ends the engine's channels; the last engine also takes the servers and their threads with it. No callback starts
/// after this. Those running on other threads are given a second to return. What cannot end while a callback runs,
/// the caller's own included, ends behind it. The handle stays valid, and every call on it is refused. 0 or -1.
int mec_destroy(mec& engine);

/// What one request may ask for in each of "src", "dst" and "trans": it holds the caller's thread while it is made.
inline constexpr size_t mec_max_request_streams = 32;

/// The new channel's id, 1024 or more; `mec_param_invalid` or `mec_chl_create_failed`. Events about the channel may
/// come before this returns.
int32_t mec_chl_create(mec& engine, std::string_view params);

/// 0, `mec_param_invalid` or `mec_chl_id_unknown`. Raises no "close".
int mec_chl_destroy(mec& engine, int32_t chl_id);

/// Ends a channel for what feeds it from outside the engine, such as a camera that has gone: as one that ends by
/// itself, it raises "close" with `reason`. Any thread. 0, `mec_param_invalid` or `mec_chl_id_unknown`.
int mec_chl_close(mec& engine, int32_t chl_id, std::string_view reason);

/// Ends, as `mec_chl_close` does, every channel whose sound goes to the speaker: for a speaker that has gone. Any
/// thread. The number of channels ended.
size_t mec_chl_close_sound(mec& engine, std::string_view reason);

/// Runs a method of a channel, or with `chl_id` 0 of the engine.
mec_event mec_ctrl(mec& engine, int32_t chl_id, std::string_view method, std::string_view params = {});

/// Feeds a channel's "data://" source. 0, also for a picture above the channel's frame rate, or a `mec_write_error`.
int mec_write(mec& engine, const mec_pack& pack);

/// The event as the page receives it. Every text in it is escaped.
std::string mec_event_2_json(const mec_event& event);

}  // namespace jme
