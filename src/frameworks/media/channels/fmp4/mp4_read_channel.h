// The channel class "mp4_read": plays an MP4 file, or the segments of a list one after another.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "file_common/channel_poller.h"
#include "fmp4/play_pacer.h"
#include "fmp4/playback_file.h"
#include "jmedia/plugin.h"
#include "jplaylist/m3u8.h"

namespace jme {

/// Its own thread sends the samples. A control never opens the event lock, but may run whenever the thread does: in
/// every write and every notice. So the thread moves on first and sends afterwards, and keeps nothing across a send.
class mp4_read_channel final : public media_channel_handler {
public:
    using media_channel_handler::media_channel_handler;

private:
    enum class track_state { absent, playing, failed, ended, paused };

    /// The picture or the sound.
    struct track_block {
        media_type_desc type;
        track_state state = track_state::absent;

        // These outlast the files.
        byte_vector format;           ///< of the file that is open, or of the last one
        bool format_changed = false;  ///< since the stream was told
        media_ref<media_ostream> stream;
        std::optional<uint32_t> last_stamp;  ///< the highest that the stream has sent
        uint32_t stamp_floor = 0;            ///< no stamp of the open segment is lower

        // These belong to the open file.
        mp4_track* track = nullptr;
        std::optional<uint32_t> next_sample;  ///< nothing after the last
        mp4_sample_info info;                 ///< of the sample last queried

        bool is_playing() const { return state == track_state::playing; }
        bool is_over() const { return state != track_state::playing && state != track_state::paused; }
        void move_to(const mp4_sample_info& sample) {
            info = sample;
            next_sample = sample.sample_no;
        }
    };

    std::array<track_block*, 2> blocks() { return {&video_, &audio_}; }
    bool any_block_is(track_state state) const { return video_.state == state || audio_.state == state; }

    int on_create(const ctx_event& event) override;
    void on_destroy(const ctx_event& event) override;
    int on_ostream_create(media_ostream& stream, const ctx_event& event) override;
    void on_ostream_destroy(media_ostream& stream, const ctx_event& event) override;
    int on_ctrl(const ctx_event& event) override;

    // Files and segments.
    bool open_file(const std::string& path);
    void close_file();
    bool create_streams(const ctx_event& event);
    void end_file(const ctx_event& event);
    uint32_t end_of_file();
    void next_file(const ctx_event& event, std::optional<uint32_t> joined_at_ms = std::nullopt);
    void finish(const ctx_event& event);

    // The read thread.
    bool on_read(const ctx_event& event);
    std::optional<uint32_t> send_pictures(const ctx_event& event);
    void send_sound(std::optional<uint32_t> picture_ms, const ctx_event& event);
    std::optional<uint32_t> stamp_of_next(track_block& block);
    void send_next(track_block& block, uint32_t stamp, const ctx_event& event);
    void advance(track_block& block);
    static void stop_track(track_block& block, const char* failed_call);
    void update_play_pos();

    // Controls.
    void set_states(track_state state);
    int play(int32_t flag);
    int step(bool forward);
    int seek(media_params& params);
    int enter_segment(std::optional<int64_t> time_ms, int64_t pos_ms, uint32_t& target_ms);
    int seek_tracks(mp4_seek_type type, uint32_t target, bool move, media_params& answer);
    void query(media_params& answer);
    void build_status(media_params& status) const;
    void notify(std::string_view name, const ctx_event& event);

    std::string path_;
    m3u8_list_ptr list_;  ///< null for a single file
    m3u8_place place_;    ///< the current segment
    uint32_t whole_pos_ = 0;
    int64_t whole_time_ = 0;

    std::optional<playback_file> file_;
    track_block video_{.type = {"video", "h264/nal"}};
    track_block audio_{.type = {"audio", "aac/adts"}};
    uint32_t width_ = 0;
    uint32_t height_ = 0;

    play_pacer pacer_;
    uint32_t rate_base_ms_ = 0;  ///< under a byte rate, the stamp at the open segment's start
    uint32_t play_pos_ms_ = 0;
    uint32_t jumps_ = 0;  ///< seeks and steps so far
    bool open_paused_ = false;
    bool stepping_ = false;
    bool finished_notice_ = false;
    bool end_exit_ = false;
    bool exiting_ = false;

    channel_poller thread_;
};

}  // namespace jme
