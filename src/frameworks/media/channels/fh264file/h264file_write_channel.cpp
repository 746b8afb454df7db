#include "fh264file/h264file_write_channel.h"

#include <filesystem>
#include <iterator>

#include "file_common/file_url.h"
#include "file_common/recording_end.h"
#include "jcore/log/printf_ex.h"
#include "jcore/sys/file.h"
#include "jmedia_format/format_blocks.h"
#include "jmedia_format/video_h264.h"

JME_LOG_TAG("media.channels.fh264file.h264file_write_channel");

namespace jme {

int h264file_write_channel::on_create(const ctx_event&) {
    path_ = channel().src.empty() ? "test-write.264" : file_url_path(channel().src);
    file_ = os::open_stream(path_, "wb");
    if (file_) return 0;
    std::error_code ignored;
    const bool could_block = std::filesystem::is_other(os::to_path(path_), ignored);
    JME_ERR("h264file_write_channel::on_create() failed when fopen(%s) ret syserr[%s].", path_.c_str(),
            could_block ? "a pipe or a device" : sys_error_text().c_str());
    return -2;
}

void h264file_write_channel::on_destroy(const ctx_event&) {
    if (file_ && std::fclose(file_.release()) != 0) {
        JME_ERR("h264file_write_channel::on_destroy(%s) failed when fclose() with syserr[%s].", path_.c_str(),
                sys_error_text().c_str());
    }
}

int h264file_write_channel::on_write(media_istream&, const media_sample& sample, const ctx_event& event) {
    const int result = store(sample);
    if (!lost_file_) return result;
    return end_recording(channel(), "h264file_write_channel::on_write", "file.write.failed", event, result);
}

int h264file_write_channel::store(const media_sample& sample) {
    if (!file_) {
        JME_ERR("h264file_write_channel::store() invalid media-resouce.");
        return 0;
    }
    if (sample.size() < h264_length_size) {
        JME_ERR("h264file_write_channel::store(%s) sample size[%zu] overflow fix-length[%zu].", path_.c_str(),
                sample.size(), h264_length_size);
        return -1;
    }
    const h264_nal_units units(sample.data());
    for (const byte_span nal : units) {
        const int type = h264_nal_type(nal);
        // A file that ends in units without their picture, as when recording stops between a new segment's parameter
        // sets and its key picture, does not decode; so the other units wait for the picture that they lead.
        if (type < h264_nal_slice || type > h264_nal_idr) {
            hold(nal);
            continue;
        }
        // A receiver that joins a stream late gets pictures that nothing can decode before the first key picture.
        if (type == h264_nal_idr) started_ = true;
        if (!started_) continue;
        if (!write_held()) return -1;
        if (type == h264_nal_idr && !supply_parameter_sets(sample.type())) return -1;
        if (!write_unit(nal)) return -1;
    }
    if (units.complete()) return 0;
    JME_ERR("h264file_write_channel::store(%s) failed with a unit that overruns its sample.", path_.c_str());
    return -1;
}

void h264file_write_channel::hold(byte_span nal) {
    // Units that lead no picture must not pile up without end.
    if (held_.size() + nal.size() > max_held_size) {
        JME_WARN("h264file_write_channel::hold(%s) drops %zu bytes of units that lead no picture.", path_.c_str(),
                 held_.size());
        held_.clear();
        held_sps_ = false;
    }
    held_.insert(held_.end(), std::begin(h264_start_code), std::end(h264_start_code));
    held_.insert(held_.end(), nal.begin(), nal.end());
    held_sps_ |= h264_nal_type(nal) == h264_nal_sps;
}

bool h264file_write_channel::write_held() {
    if (held_.empty()) return true;
    if (!write(held_)) return false;
    has_sps_ |= held_sps_;
    held_.clear();
    held_sps_ = false;
    return true;
}

/// An RTSP sender may give its SPS and PPS in the SDP only, and nothing can decode a file without them.
bool h264file_write_channel::supply_parameter_sets(const media_type& type) {
    if (has_sps_) return true;
    const auto format = video_h264_fmt::read(type.format);
    return !format || !format->has_parameter_sets() || (write_unit(format->sps) && write_unit(format->pps));
}

bool h264file_write_channel::write_unit(byte_span nal) {
    if (!write(h264_start_code) || !write(nal)) return false;
    has_sps_ |= h264_nal_type(nal) == h264_nal_sps;
    return true;
}

bool h264file_write_channel::write(byte_span data) {
    if (std::fwrite(data.data(), data.size(), 1, file_.get()) == 1) return true;
    lost_file_ = true;
    JME_ERR("h264file_write_channel::write(%s) failed when fwrite() with syserr[%s].", path_.c_str(),
            sys_error_text().c_str());
    return false;
}

}  // namespace jme
