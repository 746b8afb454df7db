// A whole conversation. The first byte chooses the side; the rest is both the handshake's filling and what follows it.
#include "jrtmp/rtmp_session.h"
#include "fuzz.h"

namespace jme {
namespace {

struct counting_user final : rtmp_session::listener {
    bool on_data(const rtmp_recv_msg&) override { return true; }
    bool on_req(const rtmp_req_params& request) override {
        FUZZ_CHECK(request.type != "open" || ++opens == 1);
        return true;
    }
    int opens = 0;
};

}  // namespace

void fuzz(byte_span input) {
    constexpr rtmp_conn_type sides[] = {rtmp_conn_type::server, rtmp_conn_type::play, rtmp_conn_type::publish_live};
    byte_reader in(input);
    counting_user user;
    rtmp_session session({}, user, sides[in.u8() % std::size(sides)]);

    byte_vector handshake(handshakes::greeting_size + handshakes::block_size);
    span_writer(handshake).u8(3).put(in.rest().first(std::min(in.remaining(), handshakes::block_size)));
    FUZZ_CHECK(session.receive(handshake) == rtmp_step::going);
    session.receive(in.rest());
}

}  // namespace jme
