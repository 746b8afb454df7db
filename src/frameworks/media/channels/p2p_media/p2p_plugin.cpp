#include "p2p_media/p2p_plugin.h"

#include "jcore/text/string_ex.h"
#include "jmedia/token.h"
#include "p2p_media/recv_channel.h"
#include "p2p_media/send_channel.h"

namespace jme::p2p_media {
namespace {

constexpr int node_failed = -2;

}  // namespace

int p2p_plugin::on_create(const media_params& params) {
    scrambles_ = traits_.scrambles && traits_.scrambles();
    rates_ = read_factory_rates(traits_, params);

    std::optional<p2p::node_create_param> settings = read_node_settings(traits_, params);
    if (!settings) {
        P2P_ERR(traits_.init_log, "f@_factory_on_create", "failed with invalid @.proxy.ip|port.");
        return node_failed;
    }
    // Only the worker and the channels call into the node, and they keep the plug-in allocated.
    settings->on_link_request = [this](const p2p::link_ptr& link, byte_span request) {
        if (link_on_create(link, request) != request_accepted) end_link(link, nullptr);
    };
    std::string failure;
    settings->failure = &failure;
    node_ = traits_.create_node(*settings);
    if (!node_) {
        P2P_ERR(traits_.init_log, "f@_factory_on_create", "failed when %s_create()", traits_.transport);
        if (!failure.empty()) factory().failure = format("the %s server %s", traits_.name, failure.c_str());
        return node_failed;
    }
    set_worker(
        format("%s_wait", traits_.transport), [this] { return p2p::node_wait(*node_); },
        [this] { p2p::node_wake(*node_); });
    return on_register() ? 0 : -1;
}

bool p2p_plugin::on_register() {
    const std::string name = traits_.name;
    const std::string wire_types = name + ":video/*,audio/*";
    send_class_ = add_class<send_channel>(name + "_send", carried_types, wire_types);
    if (send_class_) recv_class_ = add_class<recv_channel>(name + "_recv", wire_types, "pack:video/*,audio/*");
    return static_cast<bool>(recv_class_);
}

void p2p_plugin::on_destroy() {
    if (node_) p2p::node_destroy(*node_);
}

link_request_result p2p_plugin::link_on_create(const p2p::link_ptr& link, byte_span request) {
    const std::optional<media_params> params = read_message(request);
    if (!params) return refuse(request_invalid, "failed with invalid param.");
    const auto type = media_params_get(*params, key_of(traits_.name, "type"));
    if (!type) return refuse(request_without_type, "failed when get name from param.");

    if (type == channel_request::link_type) return open_channel(link, *params);
    if (type == stream_request::link_type) return open_stream(link, *params);
    if (type == "connection" && traits_.accepts_connections) return keep_connection(link);
    return refuse(request_not_served, format("unkonwn link-type[%s].", p2p::printable(*type).c_str()));
}

/// Of the request only the URL reaches the channel. The module's owner names the channel after that, or refuses it.
link_request_result p2p_plugin::open_channel(const p2p::link_ptr& link, const media_params& request) {
    const auto [src, from_class] = channel_request::read(traits_.name, request);
    const auto offer = std::make_shared<offered_link>(offered_link{link});
    const media_token token(offer);
    media_params params;
    media_params_set_int(params, key_of(traits_.name, offered_link::key), token.value());
    media_params_set(params, "src", src);

    media_channel_class& counterpart = equals_nocase(from_class, send_class_->name()) ? *recv_class_ : *send_class_;
    const media_ref<media_channel> channel = media_channel_create(counterpart, &params, nullptr);
    const auto handler = channel ? media_channel_handler::of<p2p_channel>(*channel) : nullptr;
    if (!handler) return refuse(request_no_channel, "failed when media_channel_create().");

    const auto accept = [&](const ctx_event& event) { return handler->accept_control_link(event); };
    if (media_channel_call(*channel, accept, nullptr) == 0) return request_accepted;
    return refuse(request_accept_failed, format("failed when %s_accept().", traits_.transport));
}

link_request_result p2p_plugin::open_stream(const p2p::link_ptr& link, const media_params& request) {
    const std::optional<stream_request> stream = stream_request::read(traits_.name, request);
    std::shared_ptr<channel_link> control;
    if (stream && stream->is_mirror()) {
        const auto& [relay, link_id] = stream->mirror_control;
        control = channel_link::find({.cb = node_, .remote_p2pid = relay, .link_id = link_id});
    } else if (stream) {
        control = channel_link::find({.manage = p2p::link_manage(*link), .link_id = stream->ctrl_link_id});
    }

    // Not a sending channel: whoever may only watch could then add streams.
    link_request_result result = request_invalid_stream;
    if (const auto receiver = control ? control->user<recv_channel>() : nullptr) {
        const auto accept = [&](const ctx_event& event) { return result = receiver->on_stream(link, *stream, event); };
        media_channel_call(receiver->channel(), accept, nullptr);
    }
    switch (result) {
        case request_accepted: return result;
        case request_stream_accept_failed: return refuse(result, format("failed when %s_accept().", traits_.transport));
        case request_not_served: return refuse(result, "failed when media_ostream_create().");
        default: return refuse(result, "failed meet invalid param (channel|format).");
    }
}

link_request_result p2p_plugin::keep_connection(const p2p::link_ptr& link) const {
    if (p2p::link_accept(*link, {.urgent = true}) == 0) return request_accepted;
    return refuse(request_accept_failed, format("failed when %s_accept().", traits_.transport));
}

link_request_result p2p_plugin::refuse(link_request_result result, const std::string& reason) const {
    P2P_ERR(traits_.request_log, "f@_link_on_create", "%s", reason.c_str());
    return result;
}

}  // namespace jme::p2p_media
