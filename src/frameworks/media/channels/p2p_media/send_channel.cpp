#include "p2p_media/send_channel.h"

#include "jmedia/token.h"

namespace jme::p2p_media {
namespace {

void close_stream(media_istream& istream, const ctx_event& event) {
    const auto stream = istream.state.get<send_stream>();
    istream.state.set(nullptr);
    if (stream) stream->close(event);
}

}  // namespace

int send_channel::on_link(const ctx_event& event) {
    auto* const istream = event.target_as<media_istream>();
    return istream && event.sub != "check" ? follow_source(*istream, event) : 0;
}

void send_channel::on_connected(const ctx_event& event) {
    for (const media_ref<media_istream>& istream : channel().istreams()) follow_source(*istream, event);
}

void send_channel::on_istream_destroy(media_istream& istream, const ctx_event& event) {
    close_stream(istream, event);
}

/// Goes by what the stream is linked to now, as events from different threads may come in any order.
int send_channel::follow_source(media_istream& istream, const ctx_event& event) {
    if (const auto old = istream.state.get<send_stream>(); old && old->source() != istream.ostream()) {
        close_stream(istream, event);
    }
    const media_ref<media_ostream> source = istream.ostream();
    if (!source || !istream.alive() || istream.state.get<send_stream>() || !can_open_streams()) return 0;

    const auto stream = std::make_shared<send_stream>(self<p2p_channel>(), istream, source);
    istream.state.set(stream);
    if (stream->open(event) == 0) return 0;
    if (istream.state.get<send_stream>() == stream) istream.state.set(nullptr);
    P2P_ERR(*this, "@_send_channel_on_link", "failed when f@_stream_link_create(%s).", istream.describe().c_str());
    return -1;
}

/// A peer that has opened the control link already has its channel, and need not wait for the answer.
bool send_channel::can_open_streams() const {
    const p2p::link_ptr control = control_link();
    if (!alive() || !control || !p2p::link_is_active(*control)) return false;
    const p2p::link_state state = p2p::link_get_state(*control);
    return state == p2p::link_connected || state == p2p::link_invited;
}

int send_channel::on_write(media_istream& istream, const media_sample& sample, const ctx_event& event) {
    if (const auto stream = istream.state.get<send_stream>()) stream->write(sample, event);
    return 0;
}

int send_channel::on_ctrl(const ctx_event& event) {
    if (event.sub == status_control) {
        get_status(event.params);
    } else if (event.sub == format_control) {
        const auto* const istream = event.target_as<media_istream>();
        const auto stream = istream && &istream->channel() == &channel() ? istream->state.get<send_stream>() : nullptr;
        send_media_event(stream.get(), "ctrl", event.sub, event.params, event);
    }
    return 0;
}

void send_channel::get_status(const media_params* params) const {
    const auto buffer = media_token::find<std::string>(media_params_get_int(params, "buffer"));
    const auto size = media_token::find<size_t>(media_params_get_int(params, "buffer_size"));
    const auto all = streams();
    const auto link = all.empty() ? nullptr : all.front()->active_link();
    if (!buffer || !size || !link) {
        P2P_ERR(*this, "@_send_channel_on_ctrl", "%s",
                link ? "failed with invalid param." : "failed: no connected link.");
        return;
    }
    std::string text(*size, '\0');
    if (p2p::link_get_status(*link->handle(), text, *size) == 0) *buffer = text.substr(0, *size);
}

void send_channel::pass_on(std::string_view control, media_params& params, const ctx_event& event) {
    for (const auto& stream : streams()) {
        if (stream->is_video()) stream->pass_on(control, &params, event);
    }
}

bool send_channel::overloaded() const {
    return std::ranges::any_of(streams(), &send_stream::holds_source_back);
}

std::vector<std::shared_ptr<send_stream>> send_channel::streams() const {
    std::vector<std::shared_ptr<send_stream>> found;
    for (const media_ref<media_istream>& istream : channel().istreams()) {
        if (auto stream = istream->state.get<send_stream>()) found.push_back(std::move(stream));
    }
    return found;
}

}  // namespace jme::p2p_media
