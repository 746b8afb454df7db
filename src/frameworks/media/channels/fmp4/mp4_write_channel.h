// The channel class "mp4_write": records its inputs into one file, or into segments when the path names a list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fmp4/segment_archive.h"
#include "jmedia/plugin.h"
#include "jmp4/mp4_lib.h"

namespace jme {

/// Runs on the threads that write its samples. Controls go out only after a sample has been dealt with, so whatever
/// happens while they open the event lock finds the recording in order.
class mp4_write_channel final : public media_channel_handler {
public:
    using media_channel_handler::media_channel_handler;

private:
    /// An input stream's share in the open file.
    struct input {
        media_ref<media_istream> stream;
        bool video = false;
        mp4_track* track = nullptr;
        mp4_track_clock clock;
        byte_vector format;  ///< the format block that the track's parameter sets last came from
        std::optional<std::pair<std::string, byte_vector>> refused;  ///< the type and format that made no track
    };

    int on_create(const ctx_event& event) override;
    void on_destroy(const ctx_event& event) override;
    int on_write(media_istream& istream, const media_sample& sample, const ctx_event& event) override;

    bool create_file();

    /// The parameters of the notice, when a segment was finished and listed.
    std::optional<media_params> close_file();

    input& input_of(media_istream& istream);
    uint64_t recorded_ms() const;
    int store(input& source, const media_sample& sample, const ctx_event& event);
    int create_track(input& source, const media_type& type);
    void follow_parameter_sets(input& source, byte_span block);
    void carry_leading_units(mp4_track& track);
    int end(const char* reason, const ctx_event& event, int result);

    void request_idr(media_istream& istream, const ctx_event& event);
    void announce(media_params& finished, const ctx_event& event);

    std::string path_;
    std::optional<segment_archive> archive_;
    uint64_t target_ms_ = 0;

    mp4_file_ptr file_;
    std::optional<segment_archive::segment> segment_;
    std::vector<input> inputs_;
    /// Of the picture track of the segment before, with only the units that lead its next picture.
    std::optional<mp4_track_recording> leading_units_;
};

}  // namespace jme
