// X-File-Exchange: large bodies go to files as they arrive, and the message holds the files' names in their place.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "jcore/container/bytes.h"
#include "jcore/http/http_header.h"
#include "platforms/api/file.h"

namespace jme {

struct http_msg_params {
    bool file_exchange = false;
    std::string path;
    bool path_is_pattern = false;      ///< the path has one integer conversion, such as "%03ld", for the file's number
    const int32_t* counter = nullptr;  ///< the number of the message's first file; read, never advanced
};

/// Diverts the body of one response, or the file parts of one multipart/form-data request.
class file_exchange {
public:
    /// Null when the path is not a usable pattern.
    static std::unique_ptr<file_exchange> create(const http_msg_params& params);

    /// Decides from the header whether there is anything to divert. False when a response's file cannot be made.
    bool start(const http_header& header);
    bool active() const { return state_ != state::off; }

    /// Takes the next piece of the body. 0; -1 (response) or -2 (upload) when a file cannot be written.
    int write(std::string_view piece, bool is_last);

    /// The body so far, with names in the place of files.
    byte_span content() const { return bytes_of(content_); }

private:
    enum class state { off, response, preamble, part_header, part_content };

    struct name_pattern {
        std::string prefix, suffix;
        std::string conversion;  ///< empty when the path has none
    };

    file_exchange(name_pattern pattern, const int32_t* counter) : pattern_(std::move(pattern)), counter_(counter) {}

    static std::optional<name_pattern> parse_pattern(std::string_view path);
    std::string next_name();
    bool open_file();
    bool write_file(std::string_view data);
    bool scan_parts(std::string_view piece);
    bool take_line();
    bool take_header_line();
    bool take_content(std::string_view text);
    bool finish_parts();

    name_pattern pattern_;
    const int32_t* counter_;
    uint32_t files_ = 0;
    uint32_t numbered_ = 0;
    state state_ = state::off;
    std::string content_;
    os::file file_;
    uint64_t file_size_ = 0;

    std::string delimiter_;  ///< "--" and the boundary
    std::string line_;       ///< the part of the current line that is not placed yet
    std::string line_end_;   ///< of the last content line; it belongs to the boundary, should one follow
    bool mid_line_ = false;  ///< the start of the current line was content and is placed
    bool file_part_ = false;
};

}  // namespace jme
