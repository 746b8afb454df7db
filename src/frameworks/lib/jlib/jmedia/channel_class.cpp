#include "jcore/log/printf_ex.h"
#include "jcore/text/string_ex.h"
#include "jmedia/nodes.h"

JME_LOG_TAG("lib.jlib.jmedia.media_channel");

namespace jme {
namespace {

std::optional<media_capability> capability_of(std::string_view text) {
    if (text.empty()) return std::nullopt;
    return media_capability_create(text);
}

}  // namespace

media_channel_class::media_channel_class(media_factory& factory, media_channel_class_desc description,
                                         std::optional<media_capability> in, std::optional<media_capability> out)
    : media_object(object_kind),
      factory_(&factory),
      desc(std::move(description)),
      in_capability(std::move(in)),
      out_capability(std::move(out)) {}

media_channel_class::~media_channel_class() = default;

std::string media_channel_class::describe() const {
    return format("channel_class[{[%s]%s, in[%s], out[%s]}]", magic(), name().c_str(), desc.in_types.c_str(),
                  desc.out_types.c_str());
}

class_node::class_node(media_factory& factory, media_channel_class_desc description, std::optional<media_capability> in,
                       std::optional<media_capability> out)
    : media_channel_class(factory, std::move(description), std::move(in), std::move(out)) {
    node_of(factory).classes.push_back(this);
}

class_node::~class_node() {
    std::erase(node_of(factory()).classes, this);
}

void class_node::destroy() {
    alive_ = false;
    destroy_all(channels);
    close_state(*this);
}

media_ref<media_channel_class> media_channel_class_create(media_factory& factory, media_channel_class_desc desc,
                                                          const ctx_event* event) {
    const graph_call call(event);
    const auto fail = [&](const char* reason) {
        JME_ERR("media_channel_class_create(%s,  desc[{name[%s], in_types[%s], out_types[%s]}]) %s.",
                factory.describe().c_str(), desc.name.c_str(), desc.in_types.c_str(), desc.out_types.c_str(), reason);
        return nullptr;
    };
    if (!factory.alive() || factory.name.empty() || desc.name.empty() || !desc.channel_on_event) {
        return fail("invalid param");
    }
    auto out = capability_of(desc.out_types);
    if (!out && !desc.out_types.empty()) return fail("failed when media___capability_create(out_types)");
    auto in = capability_of(desc.in_types);
    if (!in && !desc.in_types.empty()) return fail("failed when media___capability_create(in_cap)");

    return media_ref(new class_node(factory, std::move(desc), std::move(in), std::move(out)));
}

int media_channel_class_destroy(media_channel_class& channel_class, const ctx_event* event) {
    return destroy_on_request(node_of(channel_class), event);
}

}  // namespace jme
