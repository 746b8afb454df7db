#include "jcore/http/file_exchange.h"

#include <algorithm>

#include "jcore/log/printf_ex.h"
#include "jcore/sys/file.h"
#include "jcore/text/string_ex.h"

JME_LOG_TAG("lib.jlib.jcore.http");

namespace jme {
namespace {

constexpr size_t npos = std::string_view::npos;

/// What an upload may leave in memory: its part headers and the fields that are no files.
constexpr size_t max_content_size = 256 << 20;

std::string_view find_boundary(std::string_view content_type) {
    constexpr std::string_view key = "boundary=";
    const size_t at = content_type.find(key);
    if (!starts_with_nocase(content_type, "multipart/form-data") || at == npos) return {};
    content_type.remove_prefix(at + key.size());
    return trim(take_until(content_type, "; "), "\"");
}

/// The end of a content line that is, or may turn out to be, a line end.
size_t line_end_size(std::string_view line) {
    return line.ends_with("\r\n") ? 2 : line.ends_with('\n') || line.ends_with('\r');
}

}  // namespace

std::unique_ptr<file_exchange> file_exchange::create(const http_msg_params& params) {
    auto pattern = params.path_is_pattern ? parse_pattern(params.path) : name_pattern{.prefix = params.path};
    if (!pattern) return nullptr;
    return std::unique_ptr<file_exchange>(new file_exchange(std::move(*pattern), params.counter));
}

/// Accepts a single integer conversion with flags and a short width, because the conversion goes to printf.
std::optional<file_exchange::name_pattern> file_exchange::parse_pattern(std::string_view path) {
    const size_t percent = path.find('%');
    if (percent == npos) return name_pattern{.prefix = std::string(path)};

    const std::string_view conversion = path.substr(percent + 1);
    const std::string_view after_flags = trim_left(conversion, "0-+ ");
    const std::string_view after_width = trim_left(after_flags, "0123456789");
    const std::string_view kind = after_width.substr(after_width.starts_with('l'));
    if (after_flags.size() - after_width.size() > 2 || kind.find_first_of("diuxXo") != 0 || kind.find('%') != npos) {
        return std::nullopt;
    }
    const std::string_view options = path.substr(percent, 1 + conversion.size() - after_width.size());
    return name_pattern{std::string(path.substr(0, percent)), std::string(kind.substr(1)),
                        std::string(options) + kind[0]};
}

std::string file_exchange::next_name() {
    if (files_++ == 0 && pattern_.conversion.empty() && !pattern_.prefix.empty()) return pattern_.prefix;
    const auto number = static_cast<int32_t>(static_cast<uint32_t>(counter_ ? *counter_ : 0) + numbered_++);
    return pattern_.prefix + format(pattern_.conversion.empty() ? "%d" : pattern_.conversion.c_str(), number) +
           pattern_.suffix;
}

bool file_exchange::open_file() {
    const std::string name = next_name();
    file_ = os::file(name, os::open_mode::create);
    file_size_ = 0;
    if (!file_) {
        JME_ERR("http_msg__x_file_exchange_open_file() failed when fopen(%s) with syserr[%s].", name.c_str(),
                sys_error_text().c_str());
        return false;
    }
    content_ += name;
    return true;
}

bool file_exchange::write_file(std::string_view data) {
    if (file_.write_at(std::exchange(file_size_, file_size_ + data.size()), bytes_of(data))) return true;
    JME_ERR("http_msg__append_content() failed when fwrite() with syserr[%s].", sys_error_text().c_str());
    return false;
}

bool file_exchange::start(const http_header& header) {
    if (header.response) {
        state_ = state::response;
        return open_file();
    }
    if (const std::string_view boundary = find_boundary(header.field(ehmht_content_type)); !boundary.empty()) {
        delimiter_ = "--" + std::string(boundary);
        state_ = state::preamble;
    }
    return true;
}

int file_exchange::write(std::string_view piece, bool is_last) {
    if (state_ == state::response) return write_file(piece) && (!is_last || file_.close()) ? 0 : -1;
    return scan_parts(piece) && (!is_last || finish_parts()) ? 0 : -2;
}

bool file_exchange::scan_parts(std::string_view piece) {
    while (!piece.empty()) {
        const size_t size = std::min(piece.find('\n'), piece.size() - 1) + 1;
        line_ += piece.substr(0, size);
        piece.remove_prefix(size);
        if (!take_line()) return false;
    }
    if (content_.size() + line_.size() <= max_content_size) return true;
    JME_ERR("http_msg__append_content() failed with size[%zu] overflow.", content_.size() + line_.size());
    return false;
}

/// Places as much of the current line as can be judged, so that a file without line ends does not pile up in memory.
bool file_exchange::take_line() {
    const bool whole = line_.ends_with('\n');
    if (state_ == state::part_header) return !whole || take_header_line();

    if (!mid_line_ && line_.starts_with(delimiter_)) {
        content_ += std::exchange(line_end_, {});
        state_ = state::part_header;
        return file_.close() && (!whole || take_header_line());
    }
    if (!mid_line_ && delimiter_.starts_with(line_)) return true;

    const size_t size = line_.size() - line_end_size(line_);
    if (!take_content(std::exchange(line_end_, {}) + line_.substr(0, size))) return false;
    line_.erase(0, size);
    if (whole) line_end_ = std::exchange(line_, {});
    mid_line_ = !whole;
    return true;
}

bool file_exchange::take_header_line() {
    std::string line = std::exchange(line_, {});
    // This name is the message's own way of marking a file, so a peer must not be able to send it.
    if (starts_with_nocase(line, "X-Content-file-Exchange:")) line[0] = '_';
    content_ += line;

    if (line.starts_with(delimiter_)) file_part_ = false;
    if (starts_with_nocase(line, "Content-Type:")) file_part_ = true;
    if (line.size() != line_end_size(line)) return true;
    state_ = state::part_content;
    return !std::exchange(file_part_, false) || open_file();
}

bool file_exchange::take_content(std::string_view text) {
    if (file_) return write_file(text);
    content_ += text;
    return true;
}

bool file_exchange::finish_parts() {
    return take_content(std::exchange(line_end_, {}) + std::exchange(line_, {})) && file_.close();
}

}  // namespace jme
