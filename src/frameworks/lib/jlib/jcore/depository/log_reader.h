// Reads the records of a log in order, in large chunks, and hands them out in place. It keeps no file open, so the log
// may grow, and lose the files behind it, between any two calls.
#pragma once

#include "jcore/depository/record_log.h"

namespace jme::dps {

enum class record_kind { data, index };

enum class read_status {
    record,
    end,         ///< of the whole records; the reader stays there, and sees what is appended later
    oversized,   ///< an index record that cannot be one; nothing behind it can be found
    unreadable,  ///< the system's fault
};

class log_reader {
public:
    log_reader(record_log& log, record_kind kind, log_position start = {}) : log_(log), kind_(kind), next_(start) {}

    /// Where the next record is looked for.
    log_position position() const { return next_; }
    log_view view() const { return view_; }
    void seek(log_position position, log_view view = log_view::source);

    /// The record that was read last. Its bytes last until the reader moves.
    byte_span record() const { return record_; }
    log_position record_position() const { return {next_.fid, next_.fpos - static_cast<uint32_t>(record_.size())}; }

    /// What is buffered of the file from `position()` on: the records that a caller meets next, if it wants to look
    /// ahead. It lasts until the reader moves.
    byte_span ahead() const { return buffered(); }

    /// A damaged stretch of a data file is skipped up to the next record.
    read_status next_in_file();
    read_status next();

private:
    static constexpr uint32_t chunk = 0x10'0000;

    read_status next_data_record();
    read_status next_index_record();
    read_status accept(uint32_t size);
    bool skip_damage();

    uint32_t left_in_file() const;
    byte_span buffered() const { return byte_span(buffer_).subspan(consumed_); }
    bool fill(uint32_t size);
    void consume(uint32_t size);

    record_log& log_;
    const record_kind kind_;
    log_view view_ = log_view::source;
    log_position next_;
    byte_vector buffer_;
    size_t consumed_ = 0;
    byte_span record_;
};

}  // namespace jme::dps
