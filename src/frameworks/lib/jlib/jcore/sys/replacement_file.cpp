#include "jcore/sys/replacement_file.h"

#include "jcore/text/string_ex.h"
#include "jcore/time/tick.h"
#include "platforms/api/system.h"

namespace jme {

replacement_file::replacement_file(std::string target) : target_(std::move(target)) {
    constexpr uint32_t attempts = 8;
    for (uint32_t i = 0; i < attempts && !content_; ++i) {
        std::string name = target_ + format(".%08x.tmp", tick_us32() + i);
        content_ = os::file(name, os::open_mode::create_new);
        if (content_) name_ = std::move(name);
    }
}

replacement_file::~replacement_file() {
    if (name_.empty()) return;
    const int reason = os::last_error();
    content_.close();
    std::error_code ignored;
    std::filesystem::remove(os::to_path(name_), ignored);
    os::set_last_error(reason);
}

bool replacement_file::commit() {
    if (!content_.sync() || !content_.close()) return false;
    std::error_code error;
    std::filesystem::rename(os::to_path(name_), os::to_path(target_), error);
    if (!error) name_.clear();
    return !error;
}

}  // namespace jme
