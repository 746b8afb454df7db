// `rtmp_client_publish` and `rtmp_server_play`: samples become RTMP media, and what the connection reports goes back to
// the source of the video as controls.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "frtmp/rtmp_channel.h"
#include "frtmp/shared_messages.h"
#include "jmedia/video_rates.h"
#include "jrtmp/flv_tag.h"

namespace jme {

/// Keeps no queue once the connection is ready: a sample goes to the library at once, or is dropped while the peer
/// could not use it yet. Before that it holds what came since the last key picture, within bounds: a file cannot make a
/// new key picture when asked, and its first one would otherwise go before the peer could take it.
class rtmp_send_channel final : public rtmp_channel {
public:
    /// Shares the messages of its samples with the other channels of `shared`.
    rtmp_send_channel(const media_channel_origin& origin, rtmp_mod* mod, rtmp_conn_type conn_type,
                      std::shared_ptr<shared_messages> shared)
        : rtmp_channel(origin, mod, conn_type), shared_(std::move(shared)) {}
    ~rtmp_send_channel() override;

private:
    /// One call of `on_write`.
    struct write {
        media_istream& istream;
        const media_sample& sample;
        uint32_t timestamp;  ///< since the channel's first sample
        const ctx_event& event;
    };

    int on_create(const ctx_event& event) override;
    int on_link(const ctx_event& event) override;
    int on_write(media_istream& istream, const media_sample& sample, const ctx_event& event) override;
    int on_conn_ctrl(const rtmp_req_params& request, const ctx_event& event) override;

    int take(media_istream& istream, const media_sample& sample, const ctx_event& event);
    void hold(media_istream& istream, const media_sample& sample);
    void send_held(const ctx_event& event);

    int write_video(const write& call);
    int write_avc(const write& call);
    int write_audio(const write& call);
    int write_aac(const write& call);
    void read_format_block(const byte_vector& block);
    void update_parameter_sets(byte_span sps, byte_span pps);
    int wait_for_key_frame(const write& call);
    int send(const write& call, rtmp_payload body);
    int send_media(const write& call, bool is_audio, rtmp_payload body);
    int send_tracked(const write& call, rtmp_payload body, bool& sent);
    std::string_view control_for(std::string_view request);
    bool may_steer(const media_istream& istream, std::string_view control);
    void start_rate(const write& call);
    void release_source(const ctx_event& event);
    void join_source(media_istream& istream, const ctx_event& event);

    void continue_time_of(const media_sample& sample);

    const std::shared_ptr<shared_messages> shared_;
    bool ready_ = false;

    struct held_sample {
        media_ref<media_istream> istream;
        media_ref<const media_sample> sample;
        uint32_t arrival_tick;
        bool key;  ///< a key picture
    };
    std::deque<held_sample> held_;  ///< until the connection is ready, from a key picture on
    size_t held_size_ = 0;
    size_t held_keys_ = 0;
    std::optional<uint32_t> base_time_stamp_;
    bool new_source_ = false;  ///< linked since the last sample
    uint32_t last_time_stamp_ = 0;
    uint32_t last_write_tick_ = 0;
    std::optional<flv_video_codec> video_codec_;

    h264_refer sets_;
    byte_vector format_block_;  ///< the last one that `sets_` was taken from
    bool avc_header_sent_ = false;
    byte_vector aac_format_block_;  ///< the last one that `aac_config_` was taken from
    byte_vector aac_config_;
    bool aac_header_sent_ = false;  ///< with `aac_config_`
    bool key_frame_seen_ = false;
    uint32_t samples_waited_ = 0;

    video_rate_steer rate_;
    bool paused_ = false;
    bool overloaded_ = false;
    uint32_t discards_ = 0;  ///< in the present overload
};

}  // namespace jme
