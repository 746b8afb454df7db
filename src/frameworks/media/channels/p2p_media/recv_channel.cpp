#include "p2p_media/recv_channel.h"

#include "jmedia/token.h"

namespace jme::p2p_media {
namespace {

constexpr std::string_view link_data_key = "link_data";
constexpr size_t max_early_mirrors = 16;

}  // namespace

template <class Test>
std::shared_ptr<recv_stream> recv_channel::find_stream(const Test& test) const {
    for (const media_ref<media_ostream>& ostream : channel().ostreams()) {
        if (auto stream = ostream->state.get<recv_stream>(); stream && stream->is_open() && test(*stream)) {
            return stream;
        }
    }
    return nullptr;
}

std::shared_ptr<recv_stream> recv_channel::target_stream(const ctx_event& event) const {
    const auto* const ostream = event.target_as<media_ostream>();
    return ostream && &ostream->channel() == &channel() ? ostream->state.get<recv_stream>() : nullptr;
}

link_request_result recv_channel::on_stream(const p2p::link_ptr& link, const stream_request& request,
                                            const ctx_event& event) {
    if (request.is_mirror()) return add_mirror(link, {p2p::link_remote_p2pid(*link), request.mirror_link_id}, event);

    // The relay may open its link again while the mirror runs.
    const auto mirrored = find_stream([&](recv_stream& s) { return s.has_mirror() && s.from() == request.from; });
    if (!mirrored) return add_stream(link, request, event);
    return mirrored->accept_link(link, event) ? request_accepted : request_stream_accept_failed;
}

link_request_result recv_channel::add_stream(const p2p::link_ptr& link, const stream_request& request,
                                             const ctx_event& event) {
    const auto stream = std::make_shared<recv_stream>(self<p2p_channel>(), request.from);
    if (!stream->accept_link(link, event)) return request_stream_accept_failed;

    const media_token token(stream);
    media_params params;
    media_params_set_int(params, key_of(traits().name, link_data_key), token.value());
    const media_ref<media_ostream> ostream = media_ostream_create(channel(), request.type->desc(), &params, &event);
    if (!ostream || ostream->state.get<recv_stream>() != stream) {
        stream->close(event);
        if (ostream && ostream->alive()) media_ostream_destroy(*ostream, &event);
        return request_not_served;
    }
    answer_early_mirrors(*stream, event);
    return request_accepted;
}

link_request_result recv_channel::add_mirror(const p2p::link_ptr& link, remote_link from, const ctx_event& event) {
    if (!from) return request_invalid_stream;
    if (const auto stream = find_stream([&](recv_stream& s) { return s.from() == from; })) {
        return stream->accept_mirror(link, event) ? request_accepted : request_stream_accept_failed;
    }
    std::erase_if(early_mirrors_, [](const early_mirror& mirror) { return !p2p::link_is_active(*mirror.link); });
    const bool from_stranger = find_stream([&](recv_stream& s) { return s.from().link_id == from.link_id; }) != nullptr;
    if (from_stranger || early_mirrors_.size() >= max_early_mirrors) return request_invalid_stream;
    early_mirrors_.push_back({link, std::move(from)});
    return request_accepted;
}

void recv_channel::answer_early_mirrors(recv_stream& stream, const ctx_event& event) {
    const auto is_due = [&](const early_mirror& mirror) { return mirror.from.link_id == stream.from().link_id; };
    std::vector<early_mirror> due;
    std::ranges::copy_if(early_mirrors_, std::back_inserter(due), is_due);
    std::erase_if(early_mirrors_, is_due);

    for (const auto& [link, from] : due) {
        const bool wanted = from == stream.from() && p2p::link_is_active(*link);
        if (!wanted || !stream.accept_mirror(link, event)) end_link(link, &event);
    }
}

int recv_channel::on_ostream_create(media_ostream& ostream, const ctx_event& event) {
    const auto stream =
        media_token::find<recv_stream>(media_params_get_int(event.params, key_of(traits().name, link_data_key)));
    if (!stream || &stream->owner() != this) return -1;
    stream->attach(ostream);
    ostream.state.set(stream);
    return 0;
}

void recv_channel::on_ostream_destroy(media_ostream&, const ctx_event& event) {
    if (const auto stream = target_stream(event)) stream->close(event);
}

void recv_channel::on_destroy(const ctx_event& event) {
    for (const early_mirror& mirror : std::exchange(early_mirrors_, {})) end_link(mirror.link, &event);
    p2p_channel::on_destroy(event);
}

int recv_channel::on_link(const ctx_event& event) {
    if (const auto stream = target_stream(event); stream && event.sub != "check") {
        stream->report_consumers(event.sub, event);
    }
    return 0;
}

int recv_channel::on_ctrl(const ctx_event& event) {
    if (media_ctrl_is_for_sender(event.sub)) {
        send_media_event(target_stream(event).get(), "ctrl", event.sub, event.params, event);
    }
    return 0;
}

void recv_channel::pass_on(std::string_view control, media_params& params, const ctx_event& event) {
    for (const media_ref<media_ostream>& ostream : channel().ostreams()) {
        const auto stream = ostream->state.get<recv_stream>();
        if (stream && ostream->type()->content == media_content::video) {
            stream->ctrl_consumers(control, &params, recv_stream::aim::consumer, event);
        }
    }
}

}  // namespace jme::p2p_media
