// The root of a media graph, its factories, and the ways to look into it. This header brings in the whole graph.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "jmedia/channel.h"

namespace jme {

struct media_module_desc {
    std::string conf;  ///< a parameter text for the factories

    /// Sees the events of every channel, before the class does. What it captures is freed under the graph's lock.
    media_channel_on_event channel_on_event;
};

class media_module : public media_object {
public:
    static constexpr media_kind object_kind = media_kind::module;

    const media_module_desc desc;
    media_params params;

protected:
    explicit media_module(media_module_desc description);
};

/// Receives "create" and "start" with the module's parameters; later, and also after a failure, "stop" and "destroy".
/// 0 is success. A library exports it as `extern "C" media_factory_entry`.
using media_factory_function = int(media_factory& factory, const ctx_event& event);

class media_factory : public media_object {
public:
    static constexpr media_kind object_kind = media_kind::factory;

    media_module& module() const { return *module_; }

    /// "factory[{[mfct]name}]"
    std::string describe() const;

    const std::string file;
    const std::string name;  ///< the file's base name: "frtmp" for "frtmp.a"

    /// Set by a plug-in that cannot start for a reason that the person who runs it can mend, such as a server's port
    /// that another program holds: that reason, in words for them.
    std::string failure;

protected:
    media_factory(media_module& module, std::string_view factory_file);

private:
    const media_ref<media_module> module_;
};

media_ref<media_module> media_module_create(media_module_desc desc = {});

/// Stops every factory, oldest first. Not from inside a callback. 0, or -1 for a dead module.
int media_module_destroy(media_module& module);

/// Without an entry, `factory_file` is loaded as a library. Null when that, "create" or "start" fails; `failure`, when
/// given, then holds the factory's `failure`.
media_ref<media_factory> media_factory_create(media_module& module, std::string_view factory_file,
                                              media_factory_function* entry, const ctx_event* event,
                                              std::string* failure = nullptr);

/// Sends "stop", destroys its classes and their channels, and sends "destroy". 0, or -1 for a dead factory.
int media_factory_destroy(media_factory& factory, const ctx_event* event);

/// The channels that bear one "name", and their output streams; the live ones, newest first.
struct media_name_group {
    std::vector<media_ref<media_channel>> channels;
    std::vector<media_ref<media_ostream>> ostreams;
};
std::optional<media_name_group> media_name_get(media_module& module, std::string_view name);

/// The first class of that name in `factory`; in the whole module when that is null, dead or has no classes.
media_ref<media_channel_class> media_search_channel_class(media_module& module, media_factory* factory,
                                                          std::string_view name);

struct media_transform_step {
    media_ref<media_channel_class> channel_class;
    media_type_ref output;
};

/// A chain of at most `max_steps` classes that turns `from` into `to`, or an empty one. The search is depth first in
/// order of registration, so it finds the first chain and not the shortest.
std::vector<media_transform_step> media_search_transform(media_module& module, const media_type& from,
                                                         const media_type& to, size_t max_steps);

struct media_dump_options {
    std::vector<std::string> args;  ///< "--help", "--type" LIST, "--filter" TEXT
    char* buffer = nullptr;         ///< of `size` bytes; without one the text goes to `file`, or to standard output
    std::string file;
    uint32_t start = 0;   ///< the first matching object to write
    uint32_t counts = 0;  ///< how many; 0 means 256
    uint32_t size = 0;    ///< the most characters; without a buffer, 0 means 65536
};

/// Writes one line for each object. Returns the number of characters, or -1 for a buffer of no size.
int media_dump(media_module& module, const media_dump_options& options);

}  // namespace jme
