// Lists to files and back.
#include <algorithm>

#include "jcore/log/printf_ex.h"
#include "jcore/sys/file.h"
#include "jcore/sys/replacement_file.h"
#include "jcore/text/string_ex.h"
#include "jplaylist/m3u8.h"

JME_LOG_TAG("lib.jlib.jplaylist.m3u8");

namespace jme {
namespace {

std::string_view directory_of(std::string_view path) {
    const size_t separator = path.find_last_of("/\\");
    return separator == std::string_view::npos ? std::string_view() : path.substr(0, separator + 1);
}

std::string path_get(std::string_view directory, const std::string& url) {
    const bool has_drive = url.size() >= 2 && is_letter(url[0]) && url[1] == ':';
    return has_drive || url.starts_with('/') || url.starts_with('\\') ? url : std::string(directory) + url;
}

/// Loads one tree. A few small lists that name each other many times over would unfold into millions, so the whole
/// tree draws on one allowance of memory.
class tree_loader {
public:
    explicit tree_loader(bool recursion) : recursion_(recursion) {}

    m3u8_list_ptr load(const std::string& path) {
        if (chain_.size() == m3u8_max_depth) return refuse(path, "with lists nested too deep");
        if (!spend(cost_of_a_file)) return refuse(path, "with too many lists");

        // Opening a pipe or a device could block for ever.
        std::error_code error;
        const std::filesystem::path identity = std::filesystem::canonical(os::to_path(path), error);
        if (!std::filesystem::is_regular_file(identity, error)) return refuse(path, "when load file content");
        if (std::ranges::count(chain_, identity) != 0) return refuse(path, "with a list that contains itself");

        m3u8_list_ptr list = read(path);
        if (!list) return nullptr;
        chain_.push_back(identity);
        for (const auto& item : list->items) resolve(*item, directory_of(path));
        chain_.pop_back();
        return list;
    }

private:
    static constexpr uint64_t max_tree_memory = 256 << 20;  // several years of five-minute segments
    static constexpr uint64_t cost_of_a_file = 8 << 10;
    static constexpr size_t max_file_size = 16 << 20;

    static m3u8_list_ptr refuse(const std::string& path, const char* reason) {
        JME_ERR("m3u8_list_load(path[%s]) failed %s.", path.c_str(), reason);
        return nullptr;
    }

    bool spend(uint64_t cost) {
        allowance_ -= std::min(cost, allowance_);
        return allowance_ > 0;
    }

    m3u8_list_ptr read(const std::string& path) {
        const std::optional<byte_vector> text = file_load(path, file_locking::none, max_file_size);
        if (!text) return refuse(path, "when load file content");
        const auto lines = static_cast<uint64_t>(std::ranges::count(*text, '\n'));
        if (!spend(2 * text->size() + lines * (sizeof(m3u8_item) + path.size()))) {
            return refuse(path, "with too many items");
        }
        m3u8_list_ptr list = m3u8_list_decode(text_of(*text));
        return list ? std::move(list) : refuse(path, "when m3u8_list_decode()");
    }

    void resolve(m3u8_item& item, std::string_view directory) {
        const bool is_variant = item.code == m3u8_code::variant;
        if (item.url.empty() || (is_variant && !recursion_)) return;
        item.full_path = path_get(directory, item.url);
        if (!is_variant || allowance_ == 0) return;
        item.child = load(item.full_path);
        if (item.child) {
            item.child->parent = &item;
        } else {
            JME_ERR("m3u8_list_load() failed when load x-stream-inf[%s].", item.url.c_str());
        }
    }

    const bool recursion_;
    uint64_t allowance_ = max_tree_memory;
    std::vector<std::filesystem::path> chain_;
};

}  // namespace

m3u8_list_ptr m3u8_list_load(const std::string& path, bool recursion) {
    return tree_loader(recursion).load(path);
}

int m3u8_list_save(const m3u8_list& list, const std::string& path) {
    if (list.items.empty()) {
        JME_ERR("m3u8_list_save(path[%s]) failed when m3u8_list_encode_get_buf_size().", path.c_str());
        return -1;
    }
    replacement_file file(path);
    if (file && file.content().write_at(0, bytes_of(m3u8_list_encode(list))) && file.commit()) return 0;
    JME_ERR("m3u8_list_save(path[%s]) failed when file_save() with syserr[%s].", path.c_str(),
            sys_error_text().c_str());
    return -1;
}

}  // namespace jme
