#include "jcore/http/http_msg.h"

#include <algorithm>

#include "jcore/log/printf_ex.h"
#include "jcore/text/string_ex.h"

JME_LOG_TAG("lib.jlib.jcore.http");

namespace jme {
namespace {

constexpr size_t least_room = 4096;
constexpr size_t most_room = 1 << 20;

/// Only an HTTP response may have a body that ends with its connection.
bool is_open_ended(const http_header& header) {
    return header.response && !starts_with_nocase(header.status.version, "RTSP");
}

}  // namespace

byte_span http_msg::body() const {
    return exchange_ && exchange_->active() ? exchange_->content() : tail_.data().first(body_size_);
}

byte_span http_msg::excess() const {
    return complete_ ? tail_.data().subspan(body_size_) : byte_span();
}

std::unique_ptr<http_msg> http_msg_create(const http_msg* old, const http_msg_params& params) {
    auto msg = std::make_unique<http_msg>();
    if (http_msg_ctrl(*msg, params) != 0) {
        JME_ERR("http_msg_create(params[file_exchange, %s]) failed when http_msg__x_file_exchange_enable().",
                params.path.c_str());
        return nullptr;
    }
    for (byte_span rest = old ? old->excess() : byte_span(); !rest.empty();) {
        const auto room = http_msg_buf_prepare(*msg);
        const size_t count = std::min(room.size(), rest.size());
        std::copy_n(rest.begin(), count, room.begin());
        rest = rest.subspan(count);
        if (count == 0 || http_msg_append(*msg, count) < 0) break;
    }
    return msg;
}

std::span<uint8_t> http_msg_buf_prepare(http_msg& msg) {
    std::span<uint8_t> room = std::span(msg.head_).subspan(msg.head_size_);
    if (msg.header_complete_) {
        const size_t left = http_msg::max_size - msg.head_size_ - msg.tail_.size();
        if (left == 0) JME_ERR("http_msg__buf_prepare() failed with size[%zu] overflow.", http_msg::max_size);
        room = msg.tail_.prepare(std::min(std::clamp(msg.tail_.size(), least_room, most_room), left));
    }
    msg.prepared_ = room.size();
    return room;
}

int http_msg_append(http_msg& msg, size_t size) {
    if (size > msg.prepared_) {
        JME_ERR("http_msg_append(len[%zu]) failed with invalid param.", size);
        return http_msg_invalid_param;
    }
    msg.prepared_ -= size;

    if (msg.failure_ == 0 && size != 0) {
        if (msg.header_complete_) {
            msg.tail_.commit(size);
            if (!msg.complete_) msg.failure_ = msg.parse_body();
        } else {
            msg.head_size_ += size;
            msg.failure_ = msg.parse_header();
        }
        // Parsing may have moved the place where the next bytes go.
        if (msg.header_complete_) msg.prepared_ = 0;
    }
    if (msg.failure_ != 0) return msg.failure_;
    return msg.complete_ ? http_msg_complete : http_msg_needs_more;
}

int http_msg::parse_header() {
    const byte_span received = byte_span(head_).first(head_size_);
    set_http_parse_failure("malformed header");
    switch (header_parser_.parse(text_of(received), header_)) {
        case http_header_parser::progress::malformed: return http_msg_malformed_header;
        case http_header_parser::progress::needs_more:
            if (head_size_ < head_.size()) return 0;
            set_http_parse_failure("header over flow 4k");
            return http_msg_header_too_long;
        case http_header_parser::progress::complete: break;
    }
    header_complete_ = true;
    head_size_ = header_parser_.position();
    tail_.append(received.subspan(head_size_));
    return begin_body();
}

int http_msg::begin_body() {
    if (const std::string_view coding = header_.field(ehmht_transfer_encoding); !coding.empty()) {
        if (!equals_nocase(coding, "chunked")) {
            set_http_parse_failure(format("unknown transfer-encoding[%s]", log_bytes(coding, 32).c_str()));
            return http_msg_bad_transfer;
        }
        // The coding decides where the body ends, whatever a length says: taking the length would leave the chunks to
        // be read as the next message.
        chunked_.emplace();
    } else if (!header_.response) {
        header_.content_length = std::max(header_.content_length, 0);
    }

    if (exchange_ && !exchange_->start(header_)) {
        JME_ERR("http_msg__append_header() failed when file_exchange.active.");
        return http_msg_file_exchange_failed;
    }
    return parse_body();
}

int http_msg::parse_body() {
    const std::span<uint8_t> fresh = tail_.data().subspan(body_size_);
    size_t count = fresh.size();
    if (chunked_) {
        const auto step = chunked_->decode(fresh);
        if (!step) {
            set_http_parse_failure("malformed chunked transfer");
            return http_msg_bad_transfer;
        }
        count = step->produced;
        std::shift_left(fresh.begin() + static_cast<ptrdiff_t>(count), fresh.end(),
                        static_cast<ptrdiff_t>(step->consumed - count));
        tail_.truncate(tail_.size() - (step->consumed - count));
        complete_ = chunked_->finished();
    } else if (header_.content_length >= 0 || !is_open_ended(header_)) {
        const uint64_t missing = static_cast<uint64_t>(std::max(header_.content_length, 0)) - body_counts_;
        count = static_cast<size_t>(std::min<uint64_t>(count, missing));
        complete_ = count == missing;
    }
    body_size_ += count;
    body_counts_ += count;
    return exchange_body();
}

int http_msg::exchange_body() {
    if (!exchange_ || !exchange_->active()) return 0;
    const int result = exchange_->write(text_of(tail_.data().first(body_size_)), complete_);
    tail_.consume(std::exchange(body_size_, 0));
    return result;
}

int http_msg_get_content(const http_msg& msg, std::span<uint8_t> buffer) {
    if (!msg.header_complete_ || (msg.header_.content_length >= 0 && !msg.complete_)) {
        JME_ERR("http_msg_get_content(buf_size[%zu]) failed with uncomplete content.", buffer.size());
        return -2;
    }
    const size_t count = std::min(msg.body().size(), buffer.size());
    std::copy_n(msg.body().begin(), count, buffer.begin());
    if (count < buffer.size()) buffer[count] = 0;
    return static_cast<int>(count);
}

int http_msg_ctrl(http_msg& msg, const http_msg_params& params) {
    if (!params.file_exchange) return 0;
    auto exchange = msg.exchange_ ? nullptr : file_exchange::create(params);
    if (!exchange) {
        JME_ERR("http_msg_ctrl(params[file_exchange, %s]) failed when http_msg__enable_x_file_exchange() %s.",
                params.path.c_str(),
                msg.exchange_ ? "with a file-exchange header already enabled" : "with invalid path");
        return -2;
    }
    msg.exchange_ = std::move(exchange);
    if (!msg.header_complete_) return 0;

    msg.prepared_ = 0;
    if (msg.exchange_->start(msg.header_) && msg.exchange_body() == 0) return 0;
    msg.failure_ = http_msg_file_exchange_failed;
    return -3;
}

}  // namespace jme
