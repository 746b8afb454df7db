// A log: numbered files that grow at the end of the last one, and that a compaction replaces from the bottom up. It
// knows records only by their size. The data log and the index log of a store are one each.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "jcore/depository/depository.h"
#include "jcore/depository/directory.h"
#include "jcore/depository/records.h"

namespace jme::dps {

inline constexpr std::string_view data_extension = ".ddat";
inline constexpr std::string_view index_extension = ".didx";
inline constexpr std::string_view twin_suffix = ".bak";

/// One file, and the bytes that are held for its end. It is opened, or created, when that is first needed.
class log_file {
public:
    log_file(const directory& dir, std::string name, uint32_t size = 0)
        : dir_(dir), name_(std::move(name)), written_(size) {}

    const std::string& name() const { return name_; }
    uint32_t held() const { return static_cast<uint32_t>(held_.size()); }
    uint32_t size() const { return written_ + held(); }

    bool open();
    void close() { file_.close(); }

    /// Fills `out`, from the file and from what is held.
    bool read(uint32_t fpos, std::span<uint8_t> out);

    /// `size` more zero bytes for the caller to fill.
    std::span<uint8_t> hold(uint32_t size);
    void drop_held(uint32_t size) { held_.resize(held_.size() - size); }

    /// Writes all that is held or, as far as the system allows, none of it.
    bool flush();

    /// Flushes a file that will grow no more, and frees its buffer.
    bool finish();

    /// Shortens a file for which nothing is held.
    bool cut(uint32_t size);

private:
    bool cut_torn_end();
    bool failed(const char* call) const;

    const directory& dir_;
    std::string name_;
    os::file file_;
    uint32_t written_;
    bool torn_ = false;  // The file may go on beyond `written_`.
    byte_vector held_;
};

/// Which files a reader follows while a compaction runs: those it is still to read, or those it has written.
enum class log_view { source, output };

class record_log {
public:
    /// Nothing of this log reaches a file while `written_first` holds anything.
    record_log(const directory& dir, std::string_view extension, const dps_limits& limits,
               record_log* written_first = nullptr)
        : dir_(dir), extension_(extension), limits_(limits), written_first_(written_first) {}
    record_log(const record_log&) = delete;
    record_log& operator=(const record_log&) = delete;

    const directory& dir() const { return dir_; }
    std::string name_of(uint32_t fid) const;

    /// Takes in a file that was found at open.
    void adopt(uint32_t fid, uint32_t size);

    /// Removes all files, `last` after the others.
    bool clear(uint32_t last);

    /// Ends the last file at `size`.
    bool cut_tail(uint32_t size);

    /// Where the next record goes, if it fits.
    log_position end() const;

    /// The bytes in all files, held ones included.
    uint64_t size() const { return size_; }

    log_file* file(uint32_t fid, log_view view = log_view::source);
    std::optional<uint32_t> file_after(uint32_t fid, log_view view = log_view::source) const;

    /// The lowest number below the last file's that has no file.
    std::optional<uint32_t> first_gap() const;

    /// False when a record of `size` would need a file number beyond the last.
    bool has_place(uint32_t size) const { return tail_fid_ < fid_max || fits(end().fpos, size); }

    /// Does all that can fail in appending `size` bytes. They then go to `end()`.
    bool make_room(uint32_t size);
    std::span<uint8_t> append(uint32_t size);

    /// Takes back the last `size` bytes, which are still held.
    void retract(uint32_t size);

    bool start_next_file();
    bool flush();

    /// Begins a compaction, whose output starts as file `fid`.
    void start_output(uint32_t fid) { output_fid_ = fid; }
    log_position output_end() const { return {output_fid_, output_ ? output_->size() : 0}; }

    /// Whether the output is now a twin: a temporary file that will replace the source of the same number.
    bool output_is_twin() const { return twin_.has_value(); }

    /// Like `make_room` and `append`, for a record that comes from file `source`.
    bool make_output_room(uint32_t size, uint32_t source);
    std::span<uint8_t> append_output(uint32_t size, uint32_t source);

    /// Flushes, then removes `source` or puts its twin in its place. If it was the last file, the compaction is over
    /// and the log goes on at the output's end.
    bool retire(uint32_t source);

    /// How many files have been removed or replaced: while it stays, what was read of a file is still there.
    uint64_t retirements() const { return retirements_; }

private:
    /// An empty file takes any record.
    bool fits(uint32_t file_size, uint32_t size) const {
        return file_size == 0 || file_size + size <= limits_.file_size;
    }
    log_file& file_or_new(uint32_t fid);
    bool remove(uint32_t fid);
    bool replace_by_twin(uint32_t fid);

    const directory& dir_;
    const std::string_view extension_;
    const dps_limits& limits_;
    record_log* const written_first_;

    std::map<uint32_t, log_file> files_;
    uint32_t tail_fid_ = 0;
    uint64_t size_ = 0;
    uint64_t retirements_ = 0;

    uint32_t output_fid_ = 0;
    log_file* output_ = nullptr;  // One of `files_`, or the twin; none before its first record.
    std::optional<log_file> twin_;
};

}  // namespace jme::dps
