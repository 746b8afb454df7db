/*
 * Opens a channel's dump file and appends to it. Until a file is open, write does nothing, so
 * channels call it without asking.
 */
#include "fh264/h264_dump.h"

#include "jcore/sys/file.h"

namespace jme {

void h264_dump::open(std::string_view module, std::string_view type) {
    // The count goes up even when no file is wanted, so a number tells the channel's place among
    // all.
    const auto name = file_log_name_prepare("h264_log", "h264_log_module", module, type, ++channel_count_, "h264");
    if (name) file_ = os::open_stream(*name, "wb");
}

void h264_dump::write(byte_span annex_b) {
    if (!file_) return;
    std::fwrite(annex_b.data(), 1, annex_b.size(), file_.get());
    std::fflush(file_.get());
}

}  // namespace jme
