// A picture or a sound frame is a few hundred bytes, and a system call for each cost more than all else that a
// recording does. Samples are gathered, and a failed write keeps whatever of them the file received.
#include "jmp4/mp4_data.h"

#include <algorithm>

#include "platforms/api/system.h"

namespace jme {
namespace {

uint64_t file_end(const mp4_file& file) {
    return file.limits.reserve + file.data_size;
}

/// Drops what the tables say beyond the first `kept` bytes of data. The time of the lost samples goes to the next one,
/// and pictures resume at a key picture, described by the parameter sets of the last lost description.
void forget_beyond(mp4_file& file, uint64_t kept) {
    for (mp4_track& track : file.tracks) {
        mp4_track_recording& recording = track.recording;
        auto& samples = recording.samples;
        const auto lost = std::ranges::partition_point(
            samples, [&](const auto& sample) { return sample.position + sample.size <= kept; });
        if (lost == samples.end()) continue;
        for (auto sample = lost; sample != samples.end(); ++sample) recording.unplaced_ms += sample->delta;
        const auto count = static_cast<uint32_t>(lost - samples.begin());
        samples.erase(lost, samples.end());
        std::erase_if(recording.key_samples, [&](uint32_t sample_no) { return sample_no > count; });
        auto& changes = recording.h264_changes;
        const auto gone =
            std::ranges::find_if(changes, [&](const auto& change) { return change.first_sample >= count; });
        if (gone != changes.end() && !recording.next_h264) recording.next_h264 = std::move(changes.back().config);
        changes.erase(gone, changes.end());
        recording.waits_for_key = !recording.aac.has_value();
    }
    file.data_size = file.written_size = kept;
}

/// After a failure each sample goes to the file by itself and learns its own fate, until one reaches it.
void stop_gathering(mp4_file& file) {
    const int error = os::last_error();
    // Bytes of a write that failed halfway belong to no sample.
    file.stream.resize(file_end(file));
    file.gathers = false;
    os::set_last_error(error);
}

bool write_alone(mp4_file& file, byte_span data) {
    if (!file.stream.write_at(file_end(file), data)) {
        stop_gathering(file);
        return false;
    }
    file.data_size = file.written_size = file.data_size + data.size();
    // Gathering trusts the end of the file to tell how much of a failed write arrived.
    if (!file.gathers) file.gathers = file.stream.size() == file_end(file);
    return true;
}

}  // namespace

bool mp4_data_append(mp4_file& file, byte_span data) {
    const size_t limit = file.limits.gathered_size;
    if (file.gathered.size() + data.size() > limit && !mp4_data_flush(file)) return false;
    if (!file.gathers || data.size() > limit) return write_alone(file, data);
    if (file.gathered.capacity() < limit) file.gathered.reserve(limit);
    file.gathered.insert(file.gathered.end(), data.begin(), data.end());
    file.data_size += data.size();
    return true;
}

bool mp4_data_flush(mp4_file& file) {
    if (file.gathered.empty()) return true;
    const uint64_t start = file.limits.reserve + file.written_size;
    const bool written = file.stream.write_at(start, file.gathered);
    const uint64_t arrived =
        written ? file.gathered.size()
                : std::clamp(file.stream.size().value_or(start), start, start + file.gathered.size()) - start;
    file.gathered.clear();
    if (written) {
        file.written_size = file.data_size;
        return true;
    }
    const int error = os::last_error();
    forget_beyond(file, file.written_size + arrived);
    os::set_last_error(error);
    stop_gathering(file);
    return false;
}

}  // namespace jme
