// Finding name groups, classes, and chains of converters.
#include <algorithm>
#include <set>
#include <string>
#include <utility>

#include "jcore/log/printf_ex.h"
#include "jmedia/nodes.h"

JME_LOG_TAG("lib.jlib.jmedia.media_channel");

namespace jme {
namespace {

/// In the order of registration.
std::vector<class_node*> all_classes(media_module& module) {
    std::vector<class_node*> classes;
    if (!module.alive()) return classes;
    for (const factory_node* factory : node_of(module).factories) {
        classes.insert(classes.end(), factory->classes.begin(), factory->classes.end());
    }
    return classes;
}

struct transform_search {
    const std::vector<class_node*> classes;
    const media_type& goal;
    const size_t max_steps;
    std::vector<media_transform_step> chain;
    /// Types from which no chain leads on at that position. Without them, converters that take any type of a major
    /// would be tried in every order.
    std::set<std::pair<std::string, size_t>> dead_ends;

    /// Leaves the chain as it was when there is no way on from `type`.
    bool extend(const media_type& type) {
        if (chain.size() == max_steps) return false;
        std::pair position(type.text(), chain.size());
        if (dead_ends.contains(position)) return false;
        for (class_node* converter : classes) {
            if (!can_follow(*converter, type)) continue;
            chain.push_back({media_ref(converter)});
            if (finish_with(converter->out_capability->types)) return true;
            chain.pop_back();
        }
        dead_ends.insert(std::move(position));
        return false;
    }

    bool can_follow(const class_node& converter, const media_type& type) const {
        return converter.accepts(type) && converter.out_capability && converter.out_capability->is_pack() &&
               std::ranges::none_of(chain, [&](const auto& step) { return step.channel_class.get() == &converter; });
    }

    bool finish_with(const std::vector<media_type_ref>& outputs) {
        const auto direct = std::ranges::find_if(outputs, [&](const auto& output) { return output->same_as(goal); });
        if (direct != outputs.end()) {
            chain.back().output = *direct;
            return true;
        }
        return std::ranges::any_of(outputs, [&](const auto& output) {
            chain.back().output = output;
            return extend(*output);
        });
    }
};

}  // namespace

std::optional<media_name_group> media_name_get(media_module& module, std::string_view name) {
    const graph_lock lock;
    if (!module.alive() || name.empty()) {
        JME_ERR("media_name_get(mod[%s], name[%.*s]) invalid param.", module.magic(), JME_SV(name));
        return std::nullopt;
    }
    const auto& names = node_of(module).names;
    const auto found = names.find(name);
    if (found == names.end()) return std::nullopt;
    return media_name_group{live_refs<media_channel>(found->second.channels),
                            live_refs<media_ostream>(found->second.ostreams)};
}

media_ref<media_channel_class> media_search_channel_class(media_module& module, media_factory* factory,
                                                          std::string_view name) {
    if (name.empty()) {
        JME_ERR("media_search_channel_class(mod[%s], name[]) invalid param.", module.magic());
        return nullptr;
    }
    const graph_lock lock;
    const bool narrow = factory && factory->alive() && !node_of(*factory).classes.empty();
    for (class_node* candidate : narrow ? node_of(*factory).classes : all_classes(module)) {
        if (candidate->name() == name) return media_ref(candidate);
    }
    return nullptr;
}

std::vector<media_transform_step> media_search_transform(media_module& module, const media_type& from,
                                                         const media_type& to, size_t max_steps) {
    const graph_lock lock;
    if (!module.alive() || node_of(module).factories.empty() || max_steps == 0) {
        JME_ERR("media_search_transform(mod[%s], from[%s], to[%s], stack_size[%zu]) invalid param.", module.magic(),
                from.text().c_str(), to.text().c_str(), max_steps);
        return {};
    }
    transform_search search{all_classes(module), to, max_steps};
    search.extend(from);
    return std::move(search.chain);
}

}  // namespace jme
