// Splits what an RTSP connection receives into messages and interleaved frames. It knows no socket.
#pragma once

#include <memory>
#include <string>

#include "jcore/container/byte_queue.h"
#include "jcore/http/http_msg.h"

namespace jme {

/// An interleaved frame: '$', the channel number, a 16-bit length, an RTP or RTCP packet.
inline constexpr uint8_t rtsp_frame_mark = '$';
inline constexpr size_t rtsp_frame_header_size = 4;

/// The result does not depend on how the bytes were cut. One owner, who takes all units before receiving more.
class rtsp_input {
public:
    /// A message with a longer body is an error.
    static constexpr size_t max_body_size = 64 << 10;

    enum class unit {
        needs_more,
        frame,
        message,
        tunnel_post,  ///< the header of a tunnel's POST; all that follows it is read as base64
        error,        ///< final
    };

    /// Where the next bytes go; `commit` then says how many came. While nothing waits here, that is `shared`, a buffer
    /// that the owner lends to all its connections in turn, so that one that says nothing for minutes holds none.
    std::span<uint8_t> prepare(std::span<uint8_t> shared = {});
    void commit(size_t size);

    /// Splits off the next unit, which lasts until the next call.
    unit next();

    /// Copies what the units have left of the shared buffer into the input's own, before the buffer serves another
    /// connection. `next` does so itself when it needs more.
    void keep_rest();

    /// The storage that the input holds of its own.
    size_t held_bytes() const;

    uint8_t frame_channel() const { return frame_[1]; }
    byte_span frame_payload() const { return frame_.subspan(rtsp_frame_header_size); }
    const http_msg& message() const { return *message_; }

    /// Why the input ended in an error; the session says it with the peer's address.
    const std::string& failure() const { return failure_; }

private:
    unit next_unit();
    unit next_frame();
    unit next_message();
    int feed_message();
    unit begin_tunnel();
    void decode_tunnel();
    void decode_symbols(size_t count);

    /// What waits: the bytes of `lent_` if there are any, else those of `plain_`.
    byte_span pending() const { return lent_.empty() ? plain_.data() : lent_; }
    void take(size_t count);

    byte_queue plain_;
    std::span<uint8_t> offered_;  ///< the shared buffer, when `prepare` gave it out
    byte_span lent_;              ///< what is left of it
    byte_span frame_;
    std::unique_ptr<http_msg> message_;
    size_t message_size_ = 0;  ///< bytes that the unfinished message has taken; 0 between units

    bool tunnelled_ = false;
    byte_queue encoded_;
    std::string symbols_;  ///< of a base64 group that is not whole yet
    std::string failure_;
};

/// Whether a header opens the half of an HTTP tunnel that carries the replies.
bool rtsp_is_tunnel_get(const http_header& header);

}  // namespace jme
