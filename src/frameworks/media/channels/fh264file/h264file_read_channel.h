// The channel class "h264file_read": plays a raw H.264 file, or bytes pushed into it, at a given frame rate.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "fh264file/annex_b_ring.h"
#include "file_common/channel_poller.h"
#include "jmedia/plugin.h"
#include "jmedia_format/format_blocks.h"
#include "platforms/api/file.h"

namespace jme {

/// Its own thread fills the ring and sends one sample for each unit. Controls may run during every write.
class h264file_read_channel final : public media_channel_handler {
public:
    using media_channel_handler::media_channel_handler;

private:
    static constexpr int32_t normal_speed = 1000;

    int on_create(const ctx_event& event) override;
    void on_destroy(const ctx_event& event) override;
    int on_ctrl(const ctx_event& event) override;

    int open_file(size_t block_size, byte_vector& first_block);
    std::optional<video_h264_fmt> get_config(byte_span stream);

    void read_file();
    void read_data(const ctx_event& event);
    double frames_per_ms() const { return fps_ * speed_ / normal_speed / 1000; }
    bool frame_is_due(uint64_t now) const;
    /// Counts the pictures from now on, from a stamp that follows those before.
    void rebase();

    void pause();
    void play(int32_t flag);
    void set_speed(int32_t speed);
    int sample_write(const media_params* params);
    void query(media_params& answer) const;

    os::file file_;  ///< closed at its end, and when the bytes are pushed
    uint64_t file_offset_ = 0;
    byte_vector block_;
    annex_b_ring ring_;
    media_ref<media_ostream> stream_;
    int32_t width_ = 0;
    int32_t height_ = 0;

    int32_t frame_us_ = 0;  ///< from the stream's timing, 0 when it has none
    double fps_ = 0;
    int32_t speed_ = normal_speed;
    uint64_t start_tick_ = 0;
    uint64_t base_tick_ = 0;
    uint64_t base_stamp_ = 0;  ///< of the first picture since `base_tick_`, in the ticks of `start_tick_`
    uint64_t frames_since_base_ = 0;
    uint64_t frames_ = 0;
    uint64_t next_stamp_ = 0;  ///< the least stamp of the next picture, in the ticks of `start_tick_`
    bool paused_ = false;
    bool stepping_ = false;

    channel_poller thread_;
};

}  // namespace jme
