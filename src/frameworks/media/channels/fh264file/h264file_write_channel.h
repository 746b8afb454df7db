// The channel class "h264file_write": stores every unit that it receives behind a start code, from the first key
// picture on.
#pragma once

#include <string>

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

    bool supply_parameter_sets(const media_type& type);
    bool write_unit(byte_span nal);
    bool write(byte_span data);

    std::string path_;
    os::stream file_;
    bool has_sps_ = false;
    bool started_ = false;
};

}  // namespace jme
