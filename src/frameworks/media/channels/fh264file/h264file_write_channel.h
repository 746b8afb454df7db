// The channel class "h264file_write": stores every unit that it receives behind a start code, from the first key
// picture on, and each unit that is not a picture's with the picture that follows it. It ends when a write fails.
#pragma once

#include <string>
#include <vector>

#include "jmedia/plugin.h"
#include "platforms/api/file.h"

namespace jme {

/// Runs on the thread that writes its samples.
class h264file_write_channel final : public media_channel_handler {
public:
    using media_channel_handler::media_channel_handler;

private:
    int on_create(const ctx_event& event) override;
    void on_destroy(const ctx_event& event) override;
    int on_write(media_istream& istream, const media_sample& sample, const ctx_event& event) override;

    int store(const media_sample& sample);
    void hold(byte_span nal);
    bool write_held();
    bool supply_parameter_sets(const media_type& type);
    bool write_unit(byte_span nal);
    bool write(byte_span data);

    std::string path_;
    os::stream file_;
    bool has_sps_ = false;
    bool started_ = false;
    bool lost_file_ = false;  ///< a write failed: the channel ends

    static constexpr size_t max_held_size = 64 * 1024;
    std::vector<uint8_t> held_;  ///< with their start codes
    bool held_sps_ = false;
};

}  // namespace jme
