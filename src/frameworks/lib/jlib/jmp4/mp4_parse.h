// From a file, which may be anybody's, to its tree of boxes and its decoder configurations.
#pragma once

#include <string_view>

#include "jmp4/mp4_box.h"
#include "jmp4/mp4_config.h"
#include "platforms/api/file.h"

namespace jme {

/// Adds the file's "moov" to `root`, with the boxes that playing needs; all others are skipped. 0 or an `mp4_error`.
int mp4_parse_file(const os::file& stream, mp4_box& root);

/// The first "trak" whose first sample entry has that type, or null.
const mp4_box* mp4_find_trak_by_format(const mp4_box& root, std::string_view format);

/// These return 0 or an `mp4_error`.
int mp4_get_h264_configure(const mp4_box& root, mp4_h264_config& config);

/// Those of every "avc1" entry of the first H.264 track, in order; the first is the above. 0 or an `mp4_error`.
int mp4_get_h264_descriptions(const mp4_box& root, std::vector<mp4_h264_config>& descriptions);
int mp4_get_aac_configure(const mp4_box& root, mp4_aac_config& config);

/// Whether the first track with chunk offsets has 64-bit ones.
bool mp4_file_size_mode(const mp4_box& root);

}  // namespace jme
