/*
 * Finishes a recording by building the movie box for a given start of the data and writing it with
 * the boxes around it. Sample offsets in the movie are absolute, so the start and the offset width
 * are settled before it is built, and it is built again when either changes. Gathered samples are
 * flushed first, because a failed flush shortens the tables that the movie is made from.
 */
#include "jmp4/mp4_head.h"

#include "jcore/log/printf_ex.h"
#include "jcore/sys/file.h"
#include "jcore/sys/replacement_file.h"
#include "jmp4/mp4_box_setters.h"
#include "jmp4/mp4_data.h"
#include "jmp4/mp4_movie.h"

JME_LOG_TAG("lib.jlib.jmp4.mp4_tree");

namespace jme {
namespace {

// Box header, major brand, version and one compatible brand: 8 + 4 + 4 + 4. Another brand in
// `write_head` must raise this.
constexpr size_t ftyp_size = 20;
constexpr size_t data_header_size = 16;  // "wide" and "mdat", or the 64-bit "mdat"
constexpr size_t copy_block_size = 40'960;

uint64_t head_size(const mp4_box& moov) {
    // Counts a bare "skip" header too, so that box always has room for its own 8 bytes.
    return ftyp_size + moov.size() + mp4_box_header_size + data_header_size;
}

mp4_data_place place_at(const mp4_file& file, uint64_t start) {
    return {start, file.data_size > file.limits.large_data_size || start + file.data_size > UINT32_MAX};
}

/// Writes everything that precedes the data. A "skip" box takes up the room that the movie leaves.
bool write_head(os::file& stream, const mp4_box* moov, mp4_data_place data, uint64_t data_size) {
    mp4_box ftyp{.type = "ftyp"};
    set_ftyp_box(ftyp, "isom", 0, "isom");
    const uint64_t data_header_offset = data.start - data_header_size;

    byte_vector boxes;
    byte_writer out(boxes);
    mp4_box_write(out, ftyp);
    if (moov) mp4_box_write(out, *moov);
    // Only the header is written; the room behind it keeps its bytes. With data at 655,360 and a
    // movie of 10,000 bytes, the size is 655,344 - 10,020 = 645,324.
    out.be32(static_cast<uint32_t>(data_header_offset - boxes.size())).text("skip");

    uint8_t data_header[data_header_size];
    span_writer header(data_header);
    if (data.large) {
        // A size of 1 means that the real one follows the type in 64 bits.
        header.be32(1).text("mdat").be64(data_header_size + data_size);
    } else {
        // An empty box of 8 bytes keeps both forms 16 bytes long, so the data starts at the same
        // place in either.
        header.be32(mp4_box_header_size).text("wide");
        header.be32(static_cast<uint32_t>(mp4_box_header_size + data_size)).text("mdat");
    }
    return stream.write_at(0, boxes) && stream.write_at(data_header_offset, data_header);
}

bool copy_data(const mp4_file& file, os::file& target, uint64_t start) {
    byte_vector buffer(copy_block_size);
    for (uint64_t done = 0; done < file.data_size; done += buffer.size()) {
        // The last block shrinks, and the loop advances by it: 100,000 bytes go as 40,960, 40,960
        // and 18,080.
        buffer.resize(static_cast<size_t>(std::min<uint64_t>(copy_block_size, file.data_size - done)));
        if (file.stream.read_at(file.limits.reserve + done, buffer) != buffer.size()) return false;
        if (!target.write_at(start + done, buffer)) return false;
    }
    return true;
}

/// Replaces the recording by a copy with room for its head. Until that is complete, the recording is untouched.
bool move_data(mp4_file& file, uint64_t needed) {
    // The shift itself may call for wider offsets, and those for more room.
    mp4_data_place data = place_at(file, needed);
    if (data.large) data.start = head_size(mp4_build_movie(file.tracks, data));
    const mp4_box moov = mp4_build_movie(file.tracks, data);

    replacement_file copy(file.name);
    if (!copy || !write_head(copy.content(), &moov, data, file.data_size)) return false;
    if (!copy_data(file, copy.content(), data.start)) return false;
    file.stream.close();
    return copy.commit();
}

bool append_movie(mp4_file& file, const mp4_box& moov, mp4_data_place data) {
    // `move_data` closes the stream before its commit, which may then fail.
    if (!file.stream) file.stream = os::file(file.name, os::open_mode::update);
    byte_vector bytes;
    byte_writer out(bytes);
    mp4_box_write(out, moov);
    return file.stream && file.stream.write_at(data.start + file.data_size, bytes) &&
           write_head(file.stream, nullptr, data, file.data_size);
}

bool place_head(mp4_file& file) {
    const mp4_data_place data = place_at(file, file.limits.reserve);
    // A write that failed halfway has left bytes that belong to no box.
    const uint64_t end = data.start + file.data_size;
    // An unknown size compares as less than `end`, so nothing is cut then.
    if (file.stream.size() > end && !file.stream.resize(end)) return false;

    const mp4_box moov = mp4_build_movie(file.tracks, data);
    if (head_size(moov) <= data.start) return write_head(file.stream, &moov, data, file.data_size);
    if (move_data(file, head_size(moov))) return true;
    JME_WARN("place_head(file[%s]) failed with syserr[%s], the head goes behind the data.", file.name.c_str(),
             sys_error_text().c_str());
    return append_movie(file, moov, data);
}

}  // namespace

int mp4_file_write_tree(mp4_file& file) {
    // The error is kept now, since later calls may overwrite it.
    const int lost = mp4_data_flush(file) ? 0 : os::last_error();
    if (file.data_size == 0) {
        JME_ERR("mp4_file_write_tree(file[%s]) failed because sample counts is zero.", file.name.c_str());
        return file.tracks.empty() ? mp4_no_tracks : mp4_no_samples;
    }
    if (place_head(file)) {
        if (lost != 0) {
            JME_ERR("mp4_file_write_tree(file[%s]) lost the last samples with syserr[%s].", file.name.c_str(),
                    sys_error_text(lost).c_str());
        }
        return lost;
    }
    const int error = os::last_error();
    JME_ERR("mp4_file_write_tree(file[%s]) failed when write data into file with syserr[%s].", file.name.c_str(),
            sys_error_text(error).c_str());
    // A short read may set no system error, and 0 would mean success.
    return error != 0 ? error : mp4_short_io;
}

}  // namespace jme
