// The private command ["ctrl", 0, null, {sub_type, data}], by which two engines steer each other's sources. It goes
// only to a peer that named our maker when it connected: other software leaves it unread, and a publisher that hangs
// up with input unread resets the connection, which throws away the end of its stream on the way.
#include <utility>

#include "jcore/log/printf_ex.h"
#include "jcore/text/numbers.h"
#include "jrtmp/rtmp_session.h"

// Turns a request into the private command, and a received command back into a request for the
// user. send_ctrl checks names and lengths before it queues anything and reports trouble as a
// code, whereas on_ctrl ends the connection over a command that it cannot use. Whether a command
// is sent at all hangs on peer_takes_ctrl_, which is_ours decides from the properties that the
// peer gave on connecting.
JME_LOG_TAG("lib.jlib.jrtmp.rtmp_ctl");

namespace jme {
namespace {

/// Anything else would make the receiver end the connection.
bool is_readable_name(std::string_view name) {
    return !name.empty() && name.size() <= max_amf0_string_len;
}

// Other kinds and empty strings are passed over by on_ctrl, not treated as errors.
bool carries_value(const amf_node& member) {
    return member.kind == amf_kind::number || (member.kind == amf_kind::string && !member.text.empty());
}

std::optional<int32_t> read_kbps(const amf_node& member) {
    // Text that is no number counts as 0. "800" gives 800, while "3000000000" does not fit an
    // int32_t and gives nothing, which makes on_ctrl fail.
    const auto kbps = member.kind == amf_kind::string ? str_to_int64(member.text).value_or(0)
                                                      : amf_get_int(&member, INT32_MIN, INT32_MAX);
    return kbps && std::in_range<int32_t>(*kbps) ? std::optional(static_cast<int32_t>(*kbps)) : std::nullopt;
}

rtmp_step fail(const char* reason) {
    JME_ERR("rtmp__ctl_on_ctrl() failed %s.", reason);
    return rtmp_step::failed;
}

}  // namespace

int rtmp_session::send_ctrl(const rtmp_req_params& request) {
    const auto refuse = [&](rtmp_ctrl_error error, const char* reason) {
        JME_ERR("rtmp__ctl_build_ctrl(sub_type[%.*s]) failed %s.", JME_SV(request.sub_type), reason);
        return error;
    };
    // The request is checked before the connection's state, so a malformed one is reported as such
    // even during the handshake.
    if (!is_readable_name(request.sub_type)) return refuse(rtmp_ctrl_invalid, "with invalid param");

    amf_node data(amf_kind::object);
    if (request.params) {
        for (const json_ptr& member : request.params->children) {
            // Members of other types are left out without an error.
            if (member->type != json_type::string) continue;
            if (!is_readable_name(member->name) || member->value.size() > max_amf0_string_len) {
                return refuse(rtmp_ctrl_bad_member, "when build amf-obj");
            }
            data.add_member(member->name, member->value);
        }
    }

    if (in_handshake() || peer_is_deaf()) return refuse(rtmp_ctrl_not_queued, "when queue the command");
    // Returns success although nothing is sent, so a caller cannot tell from 0 that the peer got
    // the command.
    if (!peer_takes_ctrl_) return 0;
    const amf_node body = amf_object({{"sub_type", std::string(request.sub_type)}, {"data", data}});
    if (!send_amf({"ctrl", 0, amf_kind::null, body})) return refuse(rtmp_ctrl_not_queued, "when queue the command");
    return 0;
}

bool rtmp_session::is_ours(const amf_node* properties) {
    // An empty optional equals no string, so missing properties or a missing member mean that the
    // peer is not ours.
    return amf_get_str(amf_get_obj_child(properties, "developer")) == rtmp_developer;
}

rtmp_step rtmp_session::on_ctrl(const amf_root& command) {
    const amf_node* body = amf_get_kchild(command, 4);
    const std::string_view sub_type = amf_get_str(amf_get_obj_child(body, "sub_type")).value_or("");
    if (sub_type.empty()) return fail("when get [sub_type]");

    const json_ptr params = json_create_object();
    if (const amf_node* data = amf_get_obj_child(body, "data"); data && data->has_members()) {
        for (const amf_node& member : data->children) {
            if (!carries_value(member)) continue;
            if (sub_type == "mbw" && member.name == "kbps") {
                const auto kbps = read_kbps(member);
                if (!kbps) return fail("with [kbps] out of range");
                // The rate control takes the limit first, and the user sees the value that
                // limit_to_peer returns, not the one that arrived. It becomes an integer even if
                // it was sent as text.
                json_create_int(params.get(), member.name, rate_.limit_to_peer(*kbps));
            } else if (member.kind == amf_kind::number) {
                json_create_double(params.get(), member.name, member.number);
            } else {
                json_create_string(params.get(), member.name, member.text);
            }
        }
    }
    // The user gets a bare pointer that is good for the length of the call, or null when no member
    // was kept. False comes back also when the connection was destroyed during the callback.
    if (owner_.on_req({"ctrl", sub_type, params->children.empty() ? nullptr : params.get()})) return rtmp_step::going;
    return fail("when on_req[ctrl]");
}

}  // namespace jme
