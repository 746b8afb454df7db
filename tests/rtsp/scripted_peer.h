// The other end of an RTSP connection, played line by line by a test.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>

#include "jcore/net/net_ex.h"
#include "jcore/text/string_ex.h"
#include "jrtsp/rtsp_input.h"
#include "support/support.h"

namespace jme::test {

/// While it waits it calls `pump`, so that one thread can drive the module too. Running out of patience throws.
class scripted_peer {
public:
    scripted_peer(os::socket connection, std::function<void()> pump)
        : socket(std::move(connection)), pump_(std::move(pump)) {}

    void send(std::string_view text) {
        wait("room to send", [&] {
            const os::io_result sent = socket.send(bytes_of(text));
            if (sent.ok()) text.remove_prefix(sent.size);
            return text.empty() || (!sent.ok() && sent.status != os::io_status::would_block);
        });
    }

    void send_frame(uint8_t number, byte_span packet) {
        byte_vector frame;
        byte_writer(frame).u8(rtsp_frame_mark).u8(number).be16(static_cast<uint16_t>(packet.size())).put(packet);
        send(text_of(frame));
    }

    /// The next message with "|" between its lines, "$" and the channel number for a frame, or "closed". Frames of
    /// RTCP are passed over unless `keep_reports`.
    std::string next() {
        rtsp_input::unit unit{};
        bool closed = false;
        wait("input", [&] {
            while ((unit = input_.next()) == rtsp_input::unit::needs_more || (!keep_reports && is_report(unit))) {
                if (unit != rtsp_input::unit::needs_more) continue;
                const os::io_result received = socket.receive(input_.prepare());
                closed = !received.ok() && received.status != os::io_status::would_block;
                if (!received.ok()) return closed;
                input_.commit(received.size);
            }
            return true;
        });
        if (closed) return "closed";
        if (unit == rtsp_input::unit::frame) return format("$%d", input_.frame_channel());
        std::string text;
        for (const auto& [name, value] : input_.message().header().fields) {
            text += name.empty() ? std::string(value) : '|' + std::string(name) + ": " + std::string(value);
        }
        return text;
    }

    byte_span frame() const { return input_.frame_payload(); }
    std::string body() const { return std::string(text_of(input_.message().body())); }

    /// `fields` are whole lines.
    void request(std::string_view line, std::string_view fields = {}, std::string_view body = {}) {
        send(message(std::string(line) + " RTSP/1.0", std::to_string(++cseq_), fields, body));
    }
    std::string ask(std::string_view line, std::string_view fields = {}, std::string_view body = {}) {
        request(line, fields, body);
        return next();
    }

    /// Answers the request last read.
    void reply(std::string_view fields = {}, std::string_view body = {}, const std::string& status = "200 OK") {
        send(message("RTSP/1.0 " + status, std::string(input_.message().header().field(ehmht_cseq)), fields, body));
    }

    /// Reads what is left of an HTTP reply, which states no length.
    std::string http_header() {
        std::string text;
        wait("an HTTP header", [&] {
            for (uint8_t c = 0; !text.ends_with("\r\n\r\n"); text += static_cast<char>(c)) {
                if (!socket.receive({&c, 1}).ok()) return false;
            }
            return true;
        });
        return text;
    }

    os::socket socket;
    bool keep_reports = false;

private:
    bool is_report(rtsp_input::unit unit) const {
        if (unit != rtsp_input::unit::frame) return false;
        const byte_span frame = input_.frame_payload();
        return frame.size() >= 2 && frame[1] >= 200 && frame[1] <= 204;
    }

    static std::string message(const std::string& line, const std::string& cseq, std::string_view fields,
                               std::string_view body) {
        const std::string length = body.empty() ? "" : format("Content-Length: %zu\r\n", body.size());
        return (line + "\r\nCSeq: " + cseq + "\r\n" + length).append(fields).append("\r\n").append(body);
    }

    void wait(const std::string& what, const std::function<bool()>& done) {
        if (!wait_until([&] { return done() || (pump_(), done()); })) throw std::runtime_error("waited for " + what);
    }

    std::function<void()> pump_;
    rtsp_input input_;
    int cseq_ = 0;
};

}  // namespace jme::test
