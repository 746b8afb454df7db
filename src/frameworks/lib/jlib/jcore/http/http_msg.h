// An incremental parser for HTTP/1.x and RTSP/1.0 requests and responses. The owner receives straight into the message:
//
//     const auto room = http_msg_buf_prepare(*msg);
//     const int state = http_msg_append(*msg, socket.receive(room).size);
//     if (state == http_msg_complete) { use(*msg); msg = http_msg_create(msg.get()); }
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "jcore/container/byte_queue.h"
#include "jcore/http/chunked_decoder.h"
#include "jcore/http/file_exchange.h"
#include "jcore/http/http_header.h"

namespace jme {

enum http_msg_result {
    http_msg_needs_more = 1,
    http_msg_complete = 0,
    http_msg_invalid_param = -1,
    http_msg_malformed_header = -3,
    http_msg_header_too_long = -4,
    http_msg_bad_transfer = -5,
    http_msg_file_exchange_failed = -6,
};

/// One message, parsed once, with one owner. A request has a body only if it says so, and so has an RTSP response; an
/// HTTP response that gives no length stays incomplete until its owner ends it.
class http_msg {
public:
    static constexpr size_t max_size = 268'431'360;

    http_msg() = default;
    http_msg(const http_msg&) = delete;
    http_msg& operator=(const http_msg&) = delete;

    bool header_complete() const { return header_complete_; }
    bool complete() const { return complete_; }

    /// Whole once `header_complete()`; its views live as long as the message.
    const http_header& header() const { return header_; }

    /// The body as far as it has arrived, without chunk framing. Valid until the next call that changes the message.
    byte_span body() const;

    /// What was received beyond the end of a complete message.
    byte_span excess() const;

    /// Where the next bytes go. Empty when the message is at its limit.
    friend std::span<uint8_t> http_msg_buf_prepare(http_msg& msg);

    /// Parses the `size` bytes just written there and returns an `http_msg_result`, or the code of a failed file write.
    /// A failure is final. Size 0 only asks for the state.
    friend int http_msg_append(http_msg& msg, size_t size);

    /// Copies as much of the body as fits, and a NUL when there is room, and returns the count. -2 before the header is
    /// complete, or while a body of known length is not.
    friend int http_msg_get_content(const http_msg& msg, std::span<uint8_t> buffer);

    /// Turns file exchange on, also for what has arrived. 0; -2 when it is on or the path is unusable, -3 when it
    /// fails.
    friend int http_msg_ctrl(http_msg& msg, const http_msg_params& params);

private:
    int parse_header();
    int begin_body();
    int parse_body();
    int exchange_body();

    std::array<uint8_t, http_header::max_size> head_;
    size_t head_size_ = 0;
    http_header_parser header_parser_;
    http_header header_;
    bool header_complete_ = false;
    bool complete_ = false;
    int failure_ = 0;
    size_t prepared_ = 0;

    byte_queue tail_;           ///< the body, then what is not parsed yet
    size_t body_size_ = 0;      ///< how much of `tail_` is body
    uint64_t body_counts_ = 0;  ///< body bytes so far, also those that went to files
    std::optional<chunked_decoder> chunked_;
    std::unique_ptr<file_exchange> exchange_;
};

/// A new message that starts with the excess of `old`, so it may be complete or have failed already: ask
/// `http_msg_append` with size 0. Null when `params` are unusable.
std::unique_ptr<http_msg> http_msg_create(const http_msg* old = nullptr, const http_msg_params& params = {});

}  // namespace jme
