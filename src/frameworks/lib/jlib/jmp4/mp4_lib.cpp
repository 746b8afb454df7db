// Opening and closing.
#include "jmp4/mp4_lib.h"

#include "jcore/log/printf_ex.h"
#include "jcore/sys/file.h"
#include "jmp4/mp4_head.h"
#include "jmp4/mp4_parse.h"

JME_LOG_TAG("lib.jlib.jmp4.mp4_lib");

namespace jme {
namespace {

/// These return what went wrong.
using failure = std::optional<std::string>;

failure system_failure(const char* call) {
    return "when " + std::string(call) + "() with syserr[" + sys_error_text() + ']';
}

failure open_for_writing(mp4_file& file) {
    file.stream = os::file(file.name, os::open_mode::create);
    if (!file.stream) return system_failure("fopen");
    // Real zeros and not a hole: a disk that fills up later must still have room for the head. A disk without that
    // room is not left holding a file that nothing could read.
    if (!file.stream.write_at(0, byte_vector(file.limits.reserve))) {
        failure failed = system_failure("fwrite");
        file.stream = {};
        std::error_code ignored;
        std::filesystem::remove(os::to_path(file.name), ignored);
        return failed;
    }
    file.writable = true;
    return std::nullopt;
}

failure open_for_reading(mp4_file& file) {
    std::error_code ignored;
    if (std::filesystem::is_other(os::to_path(file.name), ignored)) return "with a pipe or a device, which could block";
    file.stream = os::file(file.name, os::open_mode::read);
    if (!file.stream) return system_failure("fopen");
    file.size = file.stream.size().value_or(0);
    if (mp4_parse_file(file.stream, file.root) != 0) return "when mp4_parse_file()";

    const mp4_box* audio = mp4_find_trak_by_format(file.root, "mp4a");
    const mp4_box* video = mp4_find_trak_by_format(file.root, "avc1");
    if (!audio && !video) return "without an avc1 or mp4a track";
    if (video && (mp4_get_h264_configure(file.root, file.h264) != 0 ||
                  mp4_get_h264_descriptions(file.root, file.h264_descriptions) != 0)) {
        return "when mp4_get_h264_configure()";
    }
    if (audio && mp4_get_aac_configure(file.root, file.aac) != 0) {
        if (!video) return "when mp4_get_aac_configure()";
        JME_WARN("mp4_file_create(file_name[%s]) plays the picture alone: its sound description is not understood.",
                 file.name.c_str());
        file.aac.clear();
    }
    file.large = mp4_file_size_mode(file.root);
    return std::nullopt;
}

}  // namespace

mp4_file_ptr mp4_file_create(const std::string& name, std::string_view mode, mp4_limits limits) {
    auto file = std::make_unique<mp4_file>();
    file->name = name;
    file->limits = limits;
    const failure failed = name.empty() || mode.empty() ? "with invalid param"
                           : mode == "rb"               ? open_for_reading(*file)
                           : mode == "wb+"              ? open_for_writing(*file)
                                                        : "when fopen() with un-support mode";
    if (!failed) return file;
    // Files read, such as a list's segments, are one subject, and each file written is one: a list of missing
    // segments hides no recording's failure, and says itself no more often than one file would.
    JME_ERR_FOR(mode == "rb" ? std::string_view(mode) : std::string_view(name),
                "mp4_file_create(file_name[%s], open_mode[%.*s]) failed %s.", name.c_str(), JME_SV(mode),
                failed->c_str());
    return nullptr;
}

int mp4_file_destroy(mp4_file_ptr file) {
    if (!file || !file->writable) return 0;
    if (const int result = mp4_file_write_tree(*file); result != 0) {
        JME_ERR("mp4_file_destroy(file[%s]) failed when mp4_file_write_tree() with %d.", file->name.c_str(), result);
        return result;
    }
    if (!file->stream || file->stream.close()) return 0;
    const int error = os::last_error();
    JME_ERR("mp4_file_destroy(file[%s]) failed %s.", file->name.c_str(), system_failure("fclose")->c_str());
    return error;
}

}  // namespace jme
