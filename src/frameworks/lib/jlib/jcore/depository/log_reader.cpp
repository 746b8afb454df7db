/*
 * Moves through the files of a log with one buffer, whose unread part begins at next_. A record is
 * first brought in by fill, then checked, and only then consumed, so a record that is incomplete
 * or cannot be read leaves the position where it was. Data and index records differ in how they
 * are checked, and damage is skipped only among data records.
 */
#include "jcore/depository/log_reader.h"

#include "jcore/depository/messages.h"

namespace jme::dps {

void log_reader::seek(log_position position, log_view view) {
    next_ = position;
    view_ = view;
    buffer_.clear();
    consumed_ = 0;
    record_ = {};
}

read_status log_reader::next() {
    for (;;) {
        const read_status status = next_in_file();
        // An unfinished record at the end of a file is left behind once another file follows.
        const auto following = status == read_status::end ? log_.file_after(next_.fid, view_) : std::nullopt;
        if (!following) return status;
        seek({*following, 0}, view_);
    }
}

read_status log_reader::next_in_file() {
    record_ = {};
    return kind_ == record_kind::data ? next_data_record() : next_index_record();
}

read_status log_reader::next_data_record() {
    while (left_in_file() >= data_record::head_size) {
        if (!fill(data_record::head_size)) return read_status::unreadable;
        if (const uint32_t size = data_record::declared_size(buffered()); size != 0) {
            // The record may still be growing, so nothing is consumed and a later call tries
            // again.
            if (size > left_in_file()) break;
            if (!fill(size + unit)) return read_status::unreadable;

            // With no checksum, what follows a record is the only evidence that its lengths are right.
            const uint32_t following = byte_reader(buffered().subspan(size)).le32();
            if (following == 0 || following == data_record::magic) return accept(size);
        }
        if (!skip_damage()) return read_status::unreadable;
    }
    return read_status::end;
}

bool log_reader::skip_damage() {
    DPS_WARN("dps__fetch", log_.dir(), "check magic failed at dat[fid[%08x], fpos[%08x]}]", next_.fid, next_.fpos);
    do {
        // One unit is dropped before looking, or the magic of the refused record would be found
        // again.
        consume(unit);
        if (!fill(unit)) return false;
    } while (buffered().size() >= unit && byte_reader(buffered()).le32() != data_record::magic);
    return true;
}

read_status log_reader::next_index_record() {
    if (!fill(index_record::longest_head)) return read_status::unreadable;
    const uint64_t size = index_record::declared_size(buffered());
    // This comes before the comparison with the rest of the file, or an absurd size would pass for
    // a record not yet complete.
    if (size > max_index_record) {
        DPS_ERR("dps__fetch", log_.dir(), "failed with too large index[{fid[%08x], fpos[%u], size[%s]>max[%u]}]",
                next_.fid, next_.fpos, std::to_string(size).c_str(), max_index_record);
        return read_status::oversized;
    }
    if (size > left_in_file()) return read_status::end;
    return fill(static_cast<uint32_t>(size)) ? accept(static_cast<uint32_t>(size)) : read_status::unreadable;
}

read_status log_reader::accept(uint32_t size) {
    // The span points into buffer_; consume merely moves the offset, so the bytes stay until a
    // later fill shifts them.
    record_ = buffered().first(size);
    consume(size);
    return read_status::record;
}

uint32_t log_reader::left_in_file() const {
    const log_file* const file = log_.file(next_.fid, view_);
    return file && file->size() > next_.fpos ? file->size() - next_.fpos : 0;
}

/// Buffers `size` bytes, or all that the file has left.
bool log_reader::fill(uint32_t size) {
    const auto have = static_cast<uint32_t>(buffered().size());
    if (have >= size) return true;
    // Reads a chunk beyond what is there: 100 bytes at hand and 200 wanted ask for 1,048,676, cut
    // to what the file has. Success may thus mean fewer than size bytes, and callers must check
    // lengths.
    const uint32_t wanted = std::min(std::max(size, have + chunk), left_in_file());
    if (wanted <= have) return true;

    buffer_.erase(buffer_.begin(), buffer_.end() - have);
    consumed_ = 0;
    buffer_.resize(wanted);
    if (log_.file(next_.fid, view_)->read(next_.fpos + have, std::span(buffer_).subspan(have))) return true;
    // Drops the unread room, so that the buffer again holds just the bytes that follow next_.
    buffer_.resize(have);
    return false;
}

void log_reader::consume(uint32_t size) {
    consumed_ += size;
    next_.fpos += size;
}

}  // namespace jme::dps
