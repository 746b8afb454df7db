/*
 * Builds the JSON that describes streams, channels and their events. Each builder creates a root
 * that owns the whole tree and fills it through plain pointers to its nodes, which are good only
 * while the root lives. The two builders for events keep their outer objects even when there is
 * nothing to put in them, while optional strings in a notice are left out when empty.
 */
#include "jmec/event_data.h"

namespace jme {
namespace {

/// Keys can come from a peer, and each level repeats the whole beginning of its key.
constexpr int max_key_depth = 16;

// Reuses an object that an earlier key has made, so "a.b" and "a.c" end up in the same "a". A
// string of that name does not match, since it cannot hold members.
json_node* object_named(json_node* parent, std::string_view name) {
    for (const json_ptr& child : parent->children) {
        if (child->type == json_type::object && child->name == name) return child.get();
    }
    return json_create_object(parent, name);
}

void add_type(json_node* object, const media_type& type) {
    json_create_string(object, "major", type.major);
    json_create_string(object, "sub", type.sub);
}

void add_if_given(json_node* object, std::string_view name, std::string_view value) {
    if (!value.empty()) json_create_string(object, name, value);
}

}  // namespace

void media_params_to_json(const media_params& params, json_node& object) {
    for (const media_param& param : params.pairs()) {
        json_node* place = &object;
        // The search starts at the second character, so a leading dot makes no object with an
        // empty name: ".a.b" lies in ".a".
        size_t dot = param.key.find('.', 1);
        // Each round goes one object deeper and extends the name to the next dot. For "x.y.z" the
        // dots at 1 and 3 give "x" and "x.y". After 16 rounds the remaining dots are ignored and
        // the value goes into the object reached, still under its full key.
        for (int depth = 0; dot != std::string::npos && depth < max_key_depth; ++depth) {
            place = object_named(place, std::string_view(param.key).substr(0, dot));
            dot = param.key.find('.', dot + 1);
        }
        json_create_string(place, param.key, param.value);
    }
}

json_ptr stream_type_data(const media_stream& stream) {
    json_ptr data = json_create_object();
    add_type(json_create_object(data.get(), "type"), *stream.type());
    return data;
}

json_ptr stream_pair_data(const media_channel& channel, const ctx_event& event) {
    json_ptr data = json_create_object();
    for (const auto& [key, end] : {std::pair("src", event.source), std::pair("target", event.target)}) {
        json_node* object = json_create_object(data.get(), key);
        // An end that the event does not have stays as an empty object.
        if (!end) continue;
        json_node* type = json_create_object(object, "type");
        if (end->kind() == media_kind::ostream) add_type(type, *event.target_as<media_ostream>()->type());
        json_create_string(object, "class", end->kind_name());
        json_create_string(object, "channel_class", channel.channel_class().name());
    }
    return data;
}

json_ptr notice_data(const media_channel& channel, const ctx_event& event) {
    json_ptr data = json_create_object();
    const media_channel_class& channel_class = channel.channel_class();

    json_node* who = json_create_object(data.get(), "channel");
    json_node* protocol = json_create_object(who, "protocol");
    // A class may lack a capability on either side; "protocol" then has no such member.
    if (channel_class.in_capability) add_if_given(protocol, "in", channel_class.in_capability->protocol);
    if (channel_class.out_capability) add_if_given(protocol, "out", channel_class.out_capability->protocol);
    json_create_string(who, "channel_class", channel_class.name());
    // A parameter that is not set counts as an empty one, and both are left out.
    for (const char* key : {"src", "name"}) add_if_given(who, key, media_params_get(channel.params, key).value_or(""));

    json_node* what = json_create_object(data.get(), "event");
    json_node* params = json_create_object(what, "params");
    if (event.params) media_params_to_json(*event.params, *params);
    json_create_string(what, "type", event.name);
    add_if_given(what, "sub", event.sub);
    return data;
}

}  // namespace jme
