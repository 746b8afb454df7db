// The input is a file, which is opened, searched and read in every way.
#include <sys/mman.h>
#include <unistd.h>

#include "fuzz.h"
#include "jmp4/mp4_lib.h"

namespace jme {
namespace {

// One file in memory serves all inputs, and its path lets the library open it by name. It is cut
// to nothing first, or the tail of a longer earlier input would stay behind the new one.
std::string file_holding(byte_span content) {
    static const int descriptor = memfd_create("mp4", 0);
    FUZZ_CHECK(ftruncate(descriptor, 0) == 0);
    FUZZ_CHECK(pwrite(descriptor, content.data(), content.size(), 0) == std::ssize(content));
    return "/proc/self/fd/" + std::to_string(descriptor);
}

void search(mp4_track& track) {
    for (uint32_t type = 0; type <= 5; ++type) {
        // The values go back as well as forward, and the last two look for samples far beyond the
        // end of a short track.
        for (const uint32_t value : {3u, 1u, 2u, 1000u, UINT32_MAX}) {
            mp4_sample_info info;
            if (mp4_track_sample_query(track, mp4_seek_type{type}, value, info) != 0) continue;
            // A damaged table can name a sample of any size. Those outside the file are passed
            // over before a buffer is made for them, and any that remain must be readable.
            if (info.size == 0 || !mp4_file_holds(track.file, info)) continue;
            byte_vector buffer(info.size);
            FUZZ_CHECK(mp4_track_sample_read(track, info.sample_no, buffer, info) == 0);
        }
    }
}

}  // namespace

void fuzz(byte_span input) {
    const mp4_file_ptr file = mp4_file_create(file_holding(input), "rb");
    if (!file) return;
    for (const char* type : {"h264", "aac"}) {
        if (mp4_track* track = mp4_file_open_track(*file, type)) search(*track);
    }
    mp4_file_info info;
    mp4_file_get_info(*file, info);
    mp4_file_get_duration(*file);

    uint32_t actual_ms = 0;
    // The result is ignored, so the tracks are read from wherever the seek left them, even when it
    // failed.
    mp4_file_seek(*file, 1000, actual_ms);
    for (mp4_track& track : file->tracks) {
        mp4_sample sample;
        // Twenty samples a track bound the time that a table with a huge count can take.
        for (int i = 0; i < 20 && mp4_file_read_sample(track, sample) == 0; ++i) {
            FUZZ_CHECK(sample.data.size() <= input.size());
        }
    }
}

}  // namespace jme
