// All that a connection receives, cut into pieces, through the splitter into a server or a client. The first byte
// chooses the role and the size of the pieces.
#include "jrtsp/rtsp_input.h"

#include <algorithm>

#include "fuzz.h"
#include "jrtsp/rtsp_client.h"
#include "jrtsp/rtsp_server.h"

namespace jme {
namespace {

// Offered to the dialog after each message it accepts, so its one track must be one that the
// dialog can announce or look for: H264 under the control name v.
constexpr char offered_sdp[] = "m=video 0 RTP/AVP 96\na=rtpmap:96 H264/90000\na=control:v\n";

// Says yes to nearly everything, so that the dialog gets deep into a conversation. What it does
// check is that a text sent holds the blank line that ends an RTSP header, and that ports are
// asked for video or audio alone.
class agreeable_host final : public rtsp_dialog_host {
    void send_text(std::string_view message) override { FUZZ_CHECK(message.find("\r\n\r\n") != message.npos); }
    void close_when_sent() override {}
    void enlarge_send_buffer() override {}
    uint32_t local_ip() const override { return 1; }
    uint16_t sending_port() const override { return 2; }
    std::optional<uint16_t> open_ports(rtsp_media media) override {
        // Shares the check of the media kind with the closing of ports.
        close_ports(media);
        return 4;
    }
    void close_ports(rtsp_media media) override { FUZZ_CHECK(media != rtsp_media::other); }
    bool on_req(rtsp_kind, std::string_view path) override { return !path.empty(); }
    bool on_ctrl(const rtsp_ctrl_req&) override { return true; }
};

// Role 0 is a server, 1 a recording client, 2 a playing client, and 3 a playing client whose media
// comes interleaved on the connection itself.
std::unique_ptr<rtsp_dialog> make_dialog(rtsp_dialog_host& host, int role) {
    if (role == 0) return std::make_unique<rtsp_server>(host);
    const rtsp_kind kind = role == 1 ? rtsp_kind::client_record : rtsp_kind::client_play;
    return std::make_unique<rtsp_client>(host, kind, rtsp_target{.url = "rtsp://h/a", .interleaved = role == 3});
}

// Handles complete units until the splitter needs more bytes. False means that the conversation is
// over, because the splitter or the dialog refused the input.
bool take_units(rtsp_input& input, rtsp_dialog& dialog, rtp_timeline& timeline) {
    for (;;) {
        switch (input.next()) {
            case rtsp_input::unit::needs_more: return true;
            case rtsp_input::unit::error: return false;
            case rtsp_input::unit::tunnel_post: break;
            case rtsp_input::unit::frame:
                // A frame for a channel that the dialog does not know is dropped, and the stream
                // goes on.
                if (rtsp_rtp_channel* channel = dialog.interleaved_channel(input.frame_channel())) {
                    channel->receive(input.frame_payload(), timeline, 0, [](const rtsp_media_data&) {});
                }
                break;
            case rtsp_input::unit::message:
                if (dialog.on_rtsp_msg_data(input.message()) == rtsp_dialog::outcome::failed) return false;
                dialog.update(offered_sdp);
                dialog.req_ctrl("mbw", "a=1");
                break;
        }
    }
}

}  // namespace

void fuzz(byte_span data) {
    byte_reader in(data);
    const uint8_t choice = in.u8();
    // The division comes first, so the size runs from 1 to 505 in steps of 8. A first byte of 7
    // gives pieces of 9 bytes, role 3 and the shared buffer.
    const size_t piece_size = 1 + choice / 4 * 8;
    agreeable_host host;
    const auto dialog = make_dialog(host, choice % 4);
    rtsp_input input;
    rtp_timeline timeline;
    // As a server's connections do, half the inputs read into a buffer that is spoilt between reads.
    byte_vector shared(choice % 8 < 4 ? 0 : 4096);
    // Runs at least once, so an input of just the first byte still tries an empty read.
    do {
        input.commit(span_writer(input.prepare(shared)).put(in.take(std::min(piece_size, in.remaining()))).size());
        const bool going = take_units(input, *dialog, timeline);
        // Must come before the fill, as the start of a half-received unit may still lie in the
        // shared buffer.
        input.keep_rest();
        std::ranges::fill(shared, 0xa5);
        if (!going) break;
    } while (!in.empty());
}

}  // namespace jme
