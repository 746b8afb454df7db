/*
 * Cuts the bytes of a connection into interleaved frames, messages and the request that opens an
 * HTTP tunnel. The caller reads into what `prepare` returns, reports the size to `commit`, and
 * calls `next` until it needs more. Input stays in the caller's shared buffer while it can, and
 * only an unfinished rest is copied to `plain_`. Once a tunnel is open, input goes to `encoded_`
 * and is decoded into `plain_`, where the same parsing goes on.
 */
#include "jrtsp/rtsp_input.h"

#include <utility>

#include "jcore/log/printf_ex.h"
#include "jcore/text/basex.h"
#include "jcore/text/string_ex.h"
#include "jrtsp/rtsp_text.h"

JME_LOG_TAG("lib.jlib.jrtsp.rtsp_input");

namespace jme {
namespace {

constexpr size_t receive_size = 64 << 10;
constexpr size_t base64_group = 4;

bool is_tunnel_request(const http_header& header, std::string_view method, http_header_id type_field) {
    return !header.response && header.request.version.starts_with("HTTP") &&
           starts_with_nocase(header.request.method, method) &&
           equals_nocase(header.field(type_field), rtsp_tunnel_type);
}

}  // namespace

bool rtsp_is_tunnel_get(const http_header& header) {
    return is_tunnel_request(header, "GET", ehmht_accept);
}

std::span<uint8_t> rtsp_input::prepare(std::span<uint8_t> shared) {
    // Must come first, as the caller is about to overwrite the shared buffer that `lent_` still
    // points into.
    keep_rest();
    // The shared buffer serves only while nothing is held over; otherwise new bytes would be cut
    // off from the beginning of their unit in `plain_`.
    offered_ = !tunnelled_ && plain_.empty() ? shared : std::span<uint8_t>();
    if (!offered_.empty()) return offered_;
    return (tunnelled_ ? encoded_ : plain_).prepare(receive_size);
}

void rtsp_input::commit(size_t size) {
    // A non-empty `offered_` means that the last `prepare` handed out the shared buffer.
    if (!offered_.empty()) {
        lent_ = std::exchange(offered_, {}).first(size);
    } else {
        (tunnelled_ ? encoded_ : plain_).commit(size);
    }
}

void rtsp_input::keep_rest() {
    if (!lent_.empty()) plain_.append(std::exchange(lent_, {}));
}

size_t rtsp_input::held_bytes() const {
    return plain_.capacity() + encoded_.capacity() + (message_ ? sizeof(http_msg) : 0);
}

void rtsp_input::take(size_t count) {
    if (lent_.empty()) {
        plain_.consume(count);
    } else {
        lent_ = lent_.subspan(count);
    }
}

rtsp_input::unit rtsp_input::next() {
    const unit found = next_unit();
    // The shared buffer may be used for something else after this, so the rest is saved now.
    if (found == unit::needs_more) keep_rest();
    return found;
}

rtsp_input::unit rtsp_input::next_unit() {
    if (!encoded_.empty()) decode_tunnel();
    // A message that has begun goes on before anything is trimmed, or the blank line that ends its
    // header could be lost.
    if (message_size_ > 0) return next_message();
    // The last message has had its turn. A connection that has said all it will holds no 4 KiB header for it.
    message_.reset();

    // Some cameras end a body with a line break that its length leaves out.
    const std::string_view all = text_of(pending());
    const std::string_view text = trim_left(all, "\r\n");
    take(all.size() - text.size());
    if (text.empty()) return unit::needs_more;
    if (text[0] == rtsp_frame_mark) return next_frame();
    message_ = http_msg_create();
    return next_message();
}

rtsp_input::unit rtsp_input::next_frame() {
    byte_reader in(pending());
    // Skips the mark and the channel, then as many bytes as the length says: a length of 300 makes
    // a frame of 304. Nothing is taken until all of it is there.
    in.skip(2);
    in.skip(in.be16());
    if (!in.ok()) return unit::needs_more;
    frame_ = pending().first(in.position());
    take(frame_.size());
    return unit::frame;
}

rtsp_input::unit rtsp_input::next_message() {
    while (!pending().empty()) {
        const int state = feed_message();
        if (state < 0) {
            failure_ = format("bad message (%d): %s", state, http_parse_failure().c_str());
            return unit::error;
        }
        if (!message_->header_complete()) continue;

        const http_header& header = message_->header();
        // Comes before the size check, as the POST of a tunnel may announce a length far above
        // `max_body_size`.
        if (!tunnelled_ && is_tunnel_request(header, "POST", ehmht_content_type)) return begin_tunnel();
        if (header.content_length > int32_t{max_body_size} || message_size_ > http_header::max_size + max_body_size) {
            failure_ = format("a message body of more than %zu bytes", max_body_size);
            return unit::error;
        }
        if (state == http_msg_complete) {
            // Makes the next call start afresh, while `message_` itself stays readable until then.
            message_size_ = 0;
            return unit::message;
        }
    }
    return unit::needs_more;
}

/// A header is fed line by line, so that nothing behind it has been taken when it turns out to open a tunnel.
int rtsp_input::feed_message() {
    std::string_view text = text_of(pending());
    // Up to and including the line break: "CSeq: 2\r\nX" gives 9 bytes. Without a break all of it
    // is fed; the `min` keeps `npos` + 1 from wrapping to 0. The text must not be empty, which the
    // caller's loop ensures.
    if (!message_->header_complete()) text = text.substr(0, std::min(text.find('\n'), text.size() - 1) + 1);

    const std::span<uint8_t> room = http_msg_buf_prepare(*message_);
    if (room.empty()) return http_msg_header_too_long;
    size_t taken = text.copy(reinterpret_cast<char*>(room.data()), room.size());
    const int state = http_msg_append(*message_, taken);
    // What lies behind the message belongs to the next unit: of 100 bytes copied with 20 in
    // excess, 80 are taken.
    if (state == http_msg_complete) taken -= message_->excess().size();
    take(taken);
    message_size_ += taken;
    return state;
}

rtsp_input::unit rtsp_input::begin_tunnel() {
    tunnelled_ = true;
    message_size_ = 0;
    // What follows the header is already base64, so the unread bytes change over to `encoded_`,
    // wherever they lay.
    std::swap(plain_, encoded_);
    encoded_.append(std::exchange(lent_, {}));
    return unit::tunnel_post;
}

/// Clients encode each message by itself, so padding may turn up anywhere in the stream.
void rtsp_input::decode_tunnel() {
    for (const char c : text_of(encoded_.data())) {
        if (is_alphanumeric(c) || c == '+' || c == '/') symbols_ += c;
        // Padding ends a run, so all symbols so far are decoded, even an incomplete group. The
        // second sign of "QQ==" then finds none left.
        if (c == '=') decode_symbols(symbols_.size());
    }
    // Only whole groups can be decoded yet: of 10 symbols 8 go now, and 2 wait for more input.
    decode_symbols(symbols_.size() - symbols_.size() % base64_group);
    encoded_.clear();
}

void rtsp_input::decode_symbols(size_t count) {
    if (count == 0) return;
    if (const auto bytes = basex_decode(std::string_view(symbols_).substr(0, count))) plain_.append(*bytes);
    symbols_.erase(0, count);
}

}  // namespace jme
