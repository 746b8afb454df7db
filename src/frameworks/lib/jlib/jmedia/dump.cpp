// A snapshot of a graph as text, one line for each object.
#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "jcore/container/bytes.h"
#include "jcore/log/printf_ex.h"
#include "jcore/net/url.h"
#include "jcore/sys/file.h"
#include "jcore/text/string_ex.h"
#include "jcore/time/tick.h"
#include "jmedia/nodes.h"
#include "platforms/api/file.h"

JME_LOG_TAG("lib.jlib.jmedia.media_channel");

namespace jme {
namespace {

constexpr uint32_t default_size = 65536;
constexpr uint32_t default_counts = 256;

constexpr std::string_view help_text =
    " --help      : get help\r\n"
    " --filter    : filter string, if empty all items will be matched.\r\n"
    " --type      : type list split by \",\"\r\n"
    "     module          : output module\r\n"
    "     factory         : output factory\r\n"
    "     channel_class   : output channel class\r\n"
    "     channel         : output channel\r\n"
    "     ostream         : output ostream\r\n"
    "     istream         : output istream\r\n"
    "     all             : output all type\r\n"
    "     default         : same as channel\r\n";

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

std::string_view option_value(const std::vector<std::string>& args, std::string_view option) {
    const auto found = std::ranges::find(args, option);
    return args.end() - found >= 2 ? std::string_view(found[1]) : std::string_view();
}

/// Names come from pages and peers: a control character in one, a line end above all, would make a line of its own.
std::string shown(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            escaped += format("\\x%02x", byte);
        } else {
            escaped += c;
        }
    }
    return escaped;
}

const void* address(const media_object* object) {
    return object;
}

std::string head(const media_object& object) {
    return format("%s[%p{magic[%s],use[%d]", object.kind_name(), address(&object), object.magic(), object.use_count());
}

std::string joined(const media_channel_stat::levels& levels) {
    std::string text;
    for (const int32_t level : levels) text += (text.empty() ? "" : ",") + std::to_string(level);
    return text;
}

std::string name_and_src(const channel_node& channel) {
    return format("name[%s],src[%s]", shown(channel.name()).c_str(), shown(url_mask_password(channel.src)).c_str());
}

std::string ancestry(const channel_node& channel) {
    return format("channel_class[%p{name[%s],factory[%p{name[%s],module[%p]}]}]}]", address(&channel.channel_class()),
                  shown(channel.channel_class().name()).c_str(), address(&channel.factory()),
                  shown(channel.factory().name).c_str(), address(&channel.module()));
}

std::string side_text(size_t streams, const media_channel_side& side) {
    return format("[%zu{his_linked[%d],frames[%" PRIu64 "],bytes[%" PRIu64 "]}]}]", streams, side.links_made,
                  side.samples, side.sample_bytes);
}

std::string line_of(const module_node& module) {
    const media_channel_stat& stat = module.stat;
    return format("%s},factorys[%zu],channels[{total_bytes[%" PRIu64
                  "],counts[%d],idle_counts[%d],low_fps_counts[%d],stream_links[%d],"
                  "stream_links_levels[%s],bytes_log2_levels[%s],tick_log2_levels[%s]}]}]",
                  head(module).c_str(), module.factories.size(), stat.total_bytes, stat.counts, stat.idle_counts,
                  stat.low_fps_counts, stat.stream_links, joined(stat.stream_links_levels).c_str(),
                  joined(stat.bytes_log2_levels).c_str(), joined(stat.tick_log2_levels).c_str());
}

std::string line_of(const factory_node& factory) {
    return format("%s},name[%s],channel_classes[%zu],module[%p]}]", head(factory).c_str(), shown(factory.name).c_str(),
                  factory.classes.size(), address(&factory.module()));
}

std::string line_of(const class_node& channel_class) {
    return format("%s},name[%s],in_types[%s],out_types[%s],channels[%zu]}]", head(channel_class).c_str(),
                  shown(channel_class.name()).c_str(), shown(channel_class.desc.in_types).c_str(),
                  shown(channel_class.desc.out_types).c_str(), channel_class.channels.size());
}

std::string line_of(const channel_node& channel) {
    return format("%s},%s,ticks[%d],idle_check[%d],ostreams%s,istreams%s,%s", head(channel).c_str(),
                  name_and_src(channel).c_str(), tick_diff(tick_ms32(), channel.creation_tick), channel.is_idle(),
                  side_text(channel.outputs.size(), channel.out).c_str(),
                  side_text(channel.inputs.size(), channel.in).c_str(), ancestry(channel).c_str());
}

std::string stream_line(const media_stream& stream, const std::string& links) {
    const channel_node& channel = node_of(stream.channel());
    const media_traffic traffic = stream.traffic();
    return format("%s,type[%s],samples[%" PRIu64 "],sample_bytes[%" PRIu64 "],%s,channel[%p{%s,%s",
                  head(stream).c_str(), shown(stream.type()->text()).c_str(), traffic.samples, traffic.sample_bytes,
                  links.c_str(), address(&channel), name_and_src(channel).c_str(), ancestry(channel).c_str());
}

std::string line_of(const ostream_node& ostream) {
    return stream_line(ostream, format("istreams[%zu]", ostream.links->size()));
}

std::string line_of(const istream_node& istream) {
    return stream_line(istream, format("ostream[%p]", address(istream.linked.get())));
}

/// Gathers the text in memory, so that no file is written under the graph lock.
class snapshot {
public:
    snapshot(const media_dump_options& options, uint32_t number)
        : number_(number),
          types_(option_value(options.args, "--type")),
          filter_(option_value(options.args, "--filter")),
          start_(options.start),
          counts_(options.counts != 0 ? options.counts : default_counts),
          room_(std::min<uint32_t>(options.size != 0 ? options.size : default_size, INT32_MAX) - 1) {
        if (types_.empty() || types_.starts_with("default")) types_ = "channel";
    }

    const std::string& text() const { return text_; }

    /// Whole lines only, and none after the first that does not fit.
    void write(std::string_view lines) {
        overflow_ = overflow_ || lines.size() > room_ - text_.size();
        if (!overflow_) text_ += lines;
    }

    void take(const module_node& module) {
        const graph_lock lock;
        write(format("[%s] media.snapshot[%u]begin--start[%u]-----------------------------\r\n", printf_ex_time_text(),
                     number_, start_));
        add(module, 0);
        for (const factory_node* factory : module.factories) {
            if (contains(factory->name, filter_)) add(*factory, 2);
            for (const class_node* channel_class : factory->classes) add_class(*channel_class);
        }
        write(format("[%s] media.snapshot[%u]end-----total-matched-counts[%u]-------------------\r\n",
                     printf_ex_time_text(), number_, matches_));
    }

private:
    void add_class(const class_node& channel_class) {
        if (contains(channel_class.name(), filter_)) add(channel_class, 4);
        for (const channel_node* channel : channel_class.channels) {
            // Masked, or the filter would be a way to guess the password.
            if (!contains(url_mask_password(channel->src), filter_)) continue;
            add(*channel, 6);
            for (const ostream_node* ostream : channel->outputs) add(*ostream, 8);
            for (const istream_node* istream : channel->inputs) add(*istream, 8);
        }
    }

    template <class Node>
    void add(const Node& node, int indent) {
        if (!contains(types_, "all") && !contains(types_, node.kind_name())) return;
        const uint32_t index = matches_++;
        if (overflow_ || index < start_ || index - start_ >= counts_) return;
        write(format("%*s[%u][%u] %s\r\n", indent, "", number_, index, line_of(node).c_str()));
    }

    const uint32_t number_;
    std::string_view types_;
    const std::string_view filter_;
    const uint32_t start_;
    const uint32_t counts_;
    const size_t room_;
    uint32_t matches_ = 0;
    bool overflow_ = false;
    std::string text_;
};

bool emit(const std::string& text, const media_dump_options& options) {
    if (options.buffer) {
        std::copy_n(text.c_str(), text.size() + 1, options.buffer);
        return true;
    }
    if (options.file.empty()) return os::write_standard_output(text);
    // The name is the page's: it may lead through a link, or be another name of a file that matters, which is then
    // left as it was.
    os::file file(options.file, os::open_mode::replace_sole);
    if (!file) {
        JME_ERR("media_dump(file[%s]) failed when open() with syserr[%s].", shown(options.file).c_str(),
                sys_error_text().c_str());
        return os::write_standard_output(text);
    }
    return file.write_at(0, bytes_of(text)) && file.close();
}

}  // namespace

int media_dump(media_module& module, const media_dump_options& options) {
    if (options.buffer && options.size == 0) {
        JME_ERR("media_dump(mod[%s], file[%s], start[%u], counts[%u], size[0]) invalid param.", module.magic(),
                options.file.c_str(), options.start, options.counts);
        return -1;
    }
    static std::atomic<uint32_t> snapshots = 0;
    snapshot dump(options, ++snapshots);
    if (std::ranges::count(options.args, "--help") > 0) {
        dump.write(help_text);
    } else {
        dump.take(node_of(module));
    }
    return emit(dump.text(), options) ? static_cast<int>(dump.text().size()) : 0;
}

}  // namespace jme
