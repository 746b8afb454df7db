#include "jcore/log/printf_ex.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <new>

#include "jcore/log/log_writer.h"
#include "jcore/log/utf8.h"
#include "platforms/api/clock.h"
#include "platforms/api/system.h"

JME_LOG_TAG("lib.jlib.jcore.printf_ex");

namespace jme {
namespace {

struct logger {
    explicit logger(const log_settings& settings)
        : default_level(settings.default_level), complaints(settings.complaints), writer(settings) {}

    const int default_level;
    std::mutex mutex;
    std::vector<std::string> complaints;
    log_writer writer;
    log_module* modules = nullptr;
};

logger& the_logger() {
    // Never destroyed: threads may still log while the process ends.
    static logger& instance = *new logger(read_log_settings());
    return instance;
}

/// Logging them during the set-up would wait for the set-up.
void report_bad_settings(logger& log) {
    std::unique_lock lock(log.mutex);
    const std::vector<std::string> complaints = std::exchange(log.complaints, {});
    lock.unlock();
    for (const std::string& complaint : complaints) JME_ERR_ALWAYS("%s", complaint.c_str());
}

/// Callers log between a failed system call and their look at its error.
class last_error_keeper {
public:
    ~last_error_keeper() { os::set_last_error(code_); }

private:
    int code_ = os::last_error();
};

/// Writes the text that `compose` makes. A message for which there is no memory is lost, and that is all.
int write_message(auto&& compose) {
    const last_error_keeper keep;
    try {
        const std::string message = compose();
        logger& log = the_logger();
        report_bad_settings(log);
        const std::lock_guard lock(log.mutex);
        return log.writer.write(message, std::time(nullptr)) ? static_cast<int>(message.size()) : -1;
    } catch (const std::bad_alloc&) {
        return -1;
    }
}

/// A message whose text came from a peer could otherwise end its line and forge the next, or drive a terminal:
/// control characters and bytes that are no UTF-8 become "\xNN".
std::string printable(std::string text) {
    const auto is_plain = [](char c) { return static_cast<uint8_t>(c) >= 0x20 && c != 0x7f; };
    if (std::ranges::all_of(text, [&](char c) { return is_plain(c) && static_cast<uint8_t>(c) < 0x80; })) return text;
    std::string escaped;
    for (std::string_view rest = text; !rest.empty();) {
        const size_t length = utf8_length(rest);
        if (length == 0 || !is_plain(rest[0])) {
            constexpr char digits[] = "0123456789abcdef";
            const auto byte = static_cast<uint8_t>(rest[0]);
            escaped += {'\\', 'x', digits[byte >> 4], digits[byte & 0xf]};
            rest.remove_prefix(1);
        } else {
            escaped += rest.substr(0, length);
            rest.remove_prefix(length);
        }
    }
    return escaped;
}

/// One line: time stamp, level word, message, where it was said and, for a repeated failure, how often it recurred.
std::string compose_line(const log_module& module, const char* word, const char* file, int line, const char* format,
                         va_list arguments, std::string_view recurrence = {}) {
    const bool stamped = !std::string_view(module.tag()).starts_with("lib.jlib.jcore.");
    const std::string stamp = stamped ? '[' + std::string(printf_ex_time_text()) + "] " : "";
    return stamp + word + ": " + printable(format_arguments(format, arguments)) + ' ' + file + ':' +
           std::to_string(line) + std::string(recurrence) + "\r\n";
}

}  // namespace

std::string format_arguments(const char* format, va_list arguments) {
    va_list again;
    va_copy(again, arguments);
    const int size = std::vsnprintf(nullptr, 0, format, again);
    va_end(again);
    std::string text(static_cast<size_t>(std::max(size, 0)), '\0');
    std::vsnprintf(text.data(), text.size() + 1, format, arguments);
    return text;
}

int printf_ex_module_register(log_module& module) {
    const last_error_keeper keep;
    logger& log = the_logger();
    report_bad_settings(log);
    const int level = listed_log_level(module.tag_).value_or(log.default_level);

    const std::lock_guard lock(log.mutex);
    if (module.level_ == log_module::unregistered) {
        module.next_ = std::exchange(log.modules, &module);
        module.level_ = level;
    }
    return module.level_;
}

int printf_ex_level_set(std::string_view prefixes, int level) {
    logger& log = the_logger();
    const std::lock_guard lock(log.mutex);
    int counts = 0;
    for (log_module* module = log.modules; module; module = module->next_) {
        if (prefixes.empty() || printf_ex_match_list(prefixes, module->tag_) == 0) {
            module->level_ = std::max(level, 0);
            ++counts;
        }
    }
    return counts;
}

int printf_ex_print(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const int result = write_message([&] { return format_arguments(format, arguments); });
    va_end(arguments);
    return result;
}

void log_line(const log_module& module, const char* word, const char* file, int line, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    write_message([&] { return compose_line(module, word, file, line, format, arguments); });
    va_end(arguments);
}

log_repeat::occurrence log_repeat::admit_now() {
    occurrence now;
    now.admitted = admit(os::monotonic_us(), now.recurred, now.elapsed_us);
    return now;
}

void log_line_repeated(const log_module& module, const log_repeat::occurrence& occurrence, const char* word,
                       const char* file, int line, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    write_message([&] {
        return compose_line(module, word, file, line, format, arguments,
                            recurrence_text(occurrence.recurred, occurrence.elapsed_us));
    });
    va_end(arguments);
}

std::string recurrence_text(uint64_t recurred, uint64_t elapsed_us) {
    if (recurred == 0) return {};
    char text[80];
    std::snprintf(text, sizeof text, " (recurred %llu times in %.1f s)", static_cast<unsigned long long>(recurred),
                  static_cast<double>(elapsed_us) / 1e6);
    return text;
}

}  // namespace jme
