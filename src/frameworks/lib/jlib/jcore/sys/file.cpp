#include "jcore/sys/file.h"

#include <ctime>

#include "jcore/log/printf_ex.h"
#include "jcore/sys/dump_name.h"
#include "jcore/text/string_ex.h"
#include "platforms/api/clock.h"

JME_LOG_TAG("lib.jlib.jcore.file");

namespace jme {
namespace {

bool take_lock(os::file& file, file_locking locking) {
    return locking == file_locking::none || file.lock(os::lock_mode::exclusive, true);
}

}  // namespace

int flock(os::file& file, int operation) {
    const int kind = operation & ~flock_no_wait;
    if (kind != flock_shared && kind != flock_exclusive && kind != flock_unlock) return -1;
    const bool unlocked = file.unlock();
    if (kind == flock_unlock) return unlocked ? 0 : -1;
    const auto mode = kind == flock_shared ? os::lock_mode::shared : os::lock_mode::exclusive;
    return file.lock(mode, !(operation & flock_no_wait)) ? 0 : -1;
}

std::optional<byte_vector> file_load(const std::string& name, file_locking locking, size_t max_size) {
    const auto failed = [&](const char* step) {
        JME_ERR("file_load(name[%s], flags[%08x]) failed when %s() with syserr[%s].", name.c_str(),
                static_cast<unsigned>(locking), step, sys_error_text().c_str());
        return std::nullopt;
    };

    os::file file(name, os::open_mode::read);
    if (!file) return failed("fopen");
    if (!take_lock(file, locking)) return failed("flcok");
    const auto size = file.size();
    if (!size) return failed("flock/fgetpos/fseek");
    if (*size == 0 || *size > max_size) {
        JME_ERR("file_load(name[%s]) failed with size[%s] not in 1 to %zu.", name.c_str(),
                std::to_string(*size).c_str(), max_size);
        return std::nullopt;
    }

    byte_vector data(static_cast<size_t>(*size));
    if (file.read_at(0, data) != data.size()) return failed("fread");
    return data;
}

int file_save(const std::string& name, byte_span data, file_locking locking) {
    // Emptied only under the lock, so that a reader who holds it never sees the file cut.
    os::file file(name, os::open_mode::open_or_create);
    return file && take_lock(file, locking) && file.resize(0) && file.write_at(0, data) && file.close() ? 0 : -1;
}

int file_size(const std::string& name, uint32_t& size) {
    const os::file file(name, os::open_mode::read);
    const auto measured = file ? file.size() : std::nullopt;
    if (!measured || *measured > UINT32_MAX) {
        JME_ERR("file_size(name[%s], size_bits[32]) failed when %s() with syserr[%s].", name.c_str(),
                file ? "fgetpos" : "fopen", measured ? "too large" : sys_error_text().c_str());
        return -2;
    }
    size = static_cast<uint32_t>(*measured);
    return 0;
}

std::optional<std::string> dump_family::next_name(std::string_view module, std::string_view type, int32_t id,
                                                  std::string_view extension) const {
    const std::string directory = os::environment(directory_variable).value_or("");
    const std::string modules = os::environment(modules_variable).value_or("");
    if (directory.empty() || modules.empty() || modules.find(module) == modules.npos) return std::nullopt;

    const std::tm now = os::local_calendar(std::time(nullptr)).value_or(std::tm{});
    return format("%s%.*s-%.*s%s%04d%02d%02d-%02d%02d%02d-%d-%u.%.*s", directory.c_str(), JME_SV(module), JME_SV(type),
                  type.empty() ? "" : "-", now.tm_year + 1900, now.tm_mon + 1, now.tm_mday, now.tm_hour, now.tm_min,
                  now.tm_sec, id, ++sequence, JME_SV(extension));
}

std::optional<std::string> file_log_name_prepare(const char* env_path_name, const char* env_module_name,
                                                 std::string_view module, std::string_view type, int32_t id,
                                                 std::string_view extension) {
    static constinit std::atomic<uint32_t> sequence = 0;
    return dump_family{env_path_name, env_module_name, sequence}.next_name(module, type, id, extension);
}

std::string sys_error_text(int code) {
    const std::string text = os::error_text(code);
    return text.empty() ? "No Error" : text;
}

}  // namespace jme
