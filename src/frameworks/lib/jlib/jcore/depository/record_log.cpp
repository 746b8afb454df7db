/*
 * Appending is split in two: `make_room` does the work that may fail, starting a file or flushing,
 * and `append` then hands out zeroed bytes at the tail for the caller to fill. A `log_file` counts
 * what is in the file in `written_` and buffers the rest in `held_`, and reads join the two. A
 * compaction uses the same split through `make_output_room` and `append_output`, then retires the
 * source file it has finished, which needs the output written first. `size_` follows along with
 * appends, cuts and removals.
 */
#include "jcore/depository/record_log.h"

#include "jcore/depository/messages.h"
#include "jcore/text/string_ex.h"

namespace jme::dps {
namespace {

/// A buffer that one large record has blown up beyond this is not kept.
constexpr size_t max_idle_buffer = 0x20'0000;

}  // namespace

bool log_file::open() {
    if (!file_) file_ = dir_.open(name_, written_ == 0 ? os::open_mode::create : os::open_mode::update);
    return file_ || failed("fopen");
}

bool log_file::read(uint32_t fpos, std::span<uint8_t> out) {
    if (uint64_t{fpos} + out.size() > size()) return false;
    // A read may cross from the file into the buffer. With 100 bytes written and 20 held, 16 bytes
    // at 92 take 8 from the file, and the other 8 come from the start of `held_`.
    if (fpos < written_) {
        const auto stored = out.first(std::min<size_t>(out.size(), written_ - fpos));
        if (!open()) return false;
        if (file_.read_at(fpos, stored) != stored.size()) return failed("fread");
        out = out.subspan(stored.size());
        fpos = written_;
    }
    std::copy_n(held_.begin() + (fpos - written_), out.size(), out.begin());
    return true;
}

std::span<uint8_t> log_file::hold(uint32_t size) {
    held_.resize(held_.size() + size);
    return std::span(held_).last(size);
}

bool log_file::flush() {
    if (!cut_torn_end()) return false;
    if (held_.empty()) return true;
    if (!open()) return false;
    if (!file_.write_at(written_, held_)) {
        failed("fwrite");
        // A failed write may have left part of the bytes behind. `held_` and `written_` stay as
        // they were, and should the cut here fail too, `torn_` makes the next flush shorten the
        // file before it writes again.
        torn_ = true;
        cut_torn_end();
        return false;
    }
    written_ += held();
    held_.clear();
    if (held_.capacity() > max_idle_buffer) held_.shrink_to_fit();
    return true;
}

bool log_file::finish() {
    if (!flush()) return false;
    held_.shrink_to_fit();
    return true;
}

bool log_file::cut(uint32_t size) {
    if (size >= written_) return true;
    if (!open()) return false;
    // Lowered before the file is, so that if the resize fails, `torn_` stays set and the next
    // flush tries it again.
    written_ = size;
    torn_ = true;
    return cut_torn_end();
}

bool log_file::cut_torn_end() {
    if (torn_ && !file_.resize(written_)) return failed("ftruncate");
    torn_ = false;
    return true;
}

bool log_file::failed(const char* call) const {
    DPS_ERR("dps__log_file", dir_, "failed when %s(%s) with syserr[%s]", call, name_.c_str(), sys_error_text().c_str());
    return false;
}

std::string record_log::name_of(uint32_t fid) const {
    return format("%08x%.*s", fid, JME_SV(extension_));
}

void record_log::adopt(uint32_t fid, uint32_t size) {
    if (files_.try_emplace(fid, dir_, name_of(fid), size).second) size_ += size;
    tail_fid_ = std::max(tail_fid_, fid);
}

bool record_log::clear(uint32_t last) {
    for (auto next = files_.begin(); next != files_.end();) {
        const uint32_t fid = (next++)->first;
        if (fid != last && !remove(fid)) return false;
    }
    tail_fid_ = 0;
    return remove(last);
}

bool record_log::cut_tail(uint32_t size) {
    log_file* const tail = file(tail_fid_);
    if (!tail || size >= tail->size()) return true;
    size_ -= tail->size() - size;
    return tail->cut(size);
}

log_position record_log::end() const {
    const auto tail = files_.find(tail_fid_);
    return {tail_fid_, tail != files_.end() ? tail->second.size() : 0};
}

log_file* record_log::file(uint32_t fid, log_view view) {
    // While a twin is written, two files share one number: the output view gets the twin, the
    // source view the old file. Before the output's first record this returns null.
    if (view == log_view::output && fid == output_fid_) return output_;
    const auto found = files_.find(fid);
    return found != files_.end() ? &found->second : nullptr;
}

log_file& record_log::file_or_new(uint32_t fid) {
    log_file* const found = file(fid);
    return found ? *found : files_.try_emplace(fid, dir_, name_of(fid)).first->second;
}

std::optional<uint32_t> record_log::file_after(uint32_t fid, log_view view) const {
    const auto next = files_.upper_bound(fid);
    if (next == files_.end() || (view == log_view::output && next->first > output_fid_)) return std::nullopt;
    return next->first;
}

std::optional<uint32_t> record_log::first_gap() const {
    for (uint32_t fid = 0; fid < tail_fid_; ++fid) {
        if (!files_.contains(fid)) return fid;
    }
    return std::nullopt;
}

bool record_log::make_room(uint32_t size) {
    const log_file* const tail = file(tail_fid_);
    if (!tail) return true;
    if (!fits(tail->size(), size)) return start_next_file();
    return tail->held() + size <= limits_.hold_size || flush();
}

std::span<uint8_t> record_log::append(uint32_t size) {
    size_ += size;
    return file_or_new(tail_fid_).hold(size);
}

void record_log::retract(uint32_t size) {
    size_ -= size;
    file(tail_fid_)->drop_held(size);
}

bool record_log::start_next_file() {
    if (tail_fid_ == fid_max) {
        DPS_ERR("dps__log_file", dir_, "failed with overflow %.3s-file[%08x >= %08x]",
                extension_ == data_extension ? "dat" : "idx", fid_max + 1, fid_max + 1);
        return false;
    }
    // `flush` comes first because it also writes out the log that must precede this one; `finish`
    // then has only the buffer to free.
    if (log_file* const tail = file(tail_fid_); !flush() || (tail && !tail->finish())) return false;

    // Created at once, because a position in it may be saved before its first record is written.
    log_file next(dir_, name_of(tail_fid_ + 1));
    if (!next.open()) return false;
    files_.emplace(++tail_fid_, std::move(next));
    return true;
}

bool record_log::flush() {
    if (written_first_ && !written_first_->flush()) return false;
    log_file* const tail = file(tail_fid_);
    return (!output_ || output_->flush()) && (!tail || tail->flush());
}

bool record_log::make_output_room(uint32_t size, uint32_t source) {
    if (!output_) return true;
    // An output that has reached the number of its source cannot move on, since the next number
    // may hold records still to be read. So the twin grows regardless of the file size limit.
    if (output_fid_ == source || fits(output_->size(), size)) {
        return output_->held() + size <= limits_.hold_size || output_->flush();
    }
    if (!output_->finish()) return false;
    output_ = nullptr;
    ++output_fid_;
    return true;
}

std::span<uint8_t> record_log::append_output(uint32_t size, uint32_t source) {
    if (!output_ && output_fid_ == source) output_ = &twin_.emplace(dir_, name_of(source).append(twin_suffix));
    if (!output_) output_ = &file_or_new(output_fid_);
    size_ += size;
    return output_->hold(size);
}

bool record_log::retire(uint32_t source) {
    ++retirements_;
    // The source may go only once the copies of its records are written, or a failed write would
    // lose them.
    if (!flush() || !(twin_ ? replace_by_twin(source) : remove(source))) return false;
    if (source == tail_fid_) {
        tail_fid_ = output_fid_;
        output_ = nullptr;
    }
    return true;
}

bool record_log::remove(uint32_t fid) {
    log_file* const doomed = file(fid);
    if (!doomed) return true;
    doomed->close();
    if (!dir_.remove(doomed->name())) {
        DPS_ERR("dps__log_file", dir_, "failed when remove(%s) with syserr[%s]", doomed->name().c_str(),
                sys_error_text().c_str());
        return false;
    }
    size_ -= doomed->size();
    files_.erase(fid);
    return true;
}

bool record_log::replace_by_twin(uint32_t fid) {
    log_file& shadowed = *file(fid);
    shadowed.close();
    twin_->close();
    if (!dir_.rename(twin_->name(), shadowed.name())) {
        DPS_ERR("dps__log_file", dir_, "failed when rename(%s) with syserr[%s]", twin_->name().c_str(),
                sys_error_text().c_str());
        return false;
    }
    // The twin's bytes were counted as they were appended, so only the old file's leave the total:
    // with 1000 bytes there and 300 in the twin, 1300 becomes 300.
    size_ -= shadowed.size();
    files_.erase(fid);
    // `output_` pointed at the twin, so it moves to the new entry before the twin is destroyed.
    output_ = &files_.try_emplace(fid, dir_, name_of(fid), twin_->size()).first->second;
    twin_.reset();
    return true;
}

}  // namespace jme::dps
