// The one logger. A source file names its tag once and then logs in one line:
//
//     JME_LOG_TAG("lib.jlib.jrtmp.rtmp");
//     JME_ERR("rtmp_create(port[%d], host[%.*s]) failed with invalid param.", port, JME_SV(host));
//
// The macros add time stamp, level word, file, line and line end. Any thread may log; the thread's last system error
// survives it. The environment variables are described in docs/logging.md.
//
// Every error, warning and notice is limited at its call site, so that a failure that repeats with every sample or
// datagram cannot flood the log: the site writes its first occurrence as it stands and then at most one line a second,
// which ends with how often it recurred. The _FOR forms limit each subject on its own, so that a second channel's,
// peer's or file's failure is said while a first one's repeats:
//
//     JME_WARN_FOR(peer, "rtsp_session(peer[%s]) bad request: %s.", peer.c_str(), log_bytes(line).c_str());
//
// A site whose every line matters, such as one that writes a list, says so with the _ALWAYS forms. Traces are asked
// for and are never held back.
#pragma once

#include <atomic>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <string>
#include <string_view>

#include "jcore/log/log_repeat.h"
#include "platforms/api/compiler.h"

namespace jme {

/// A source file's tag and level. It has static storage and registers itself when it is first asked.
class log_module {
public:
    constexpr explicit log_module(const char* tag) : tag_(tag) {}

    const char* tag() const { return tag_; }

    /// 0 is silent, 1 errors, 2 warnings and notices, 3 and above traces.
    int module_log_level() {
        const int level = level_.load(std::memory_order_relaxed);
        return level == unregistered ? printf_ex_module_register(*this) : level;
    }

private:
    friend int printf_ex_module_register(log_module& module);
    friend int printf_ex_level_set(std::string_view prefixes, int level);

    static constexpr int unregistered = INT_MIN;

    const char* tag_;
    std::atomic<int> level_ = unregistered;
    log_module* next_ = nullptr;
};

/// Sets the level of every registered file whose tag starts with one of `prefixes` (of all, when the list is empty)
/// and returns how many there were.
int printf_ex_level_set(std::string_view prefixes, int level);

/// Writes to the log as it stands, whatever the levels. Returns the number of characters, or -1.
JME_PRINTF_FORMAT(1, 2) int printf_ex_print(const char* format, ...);

/// "YYYY-MM-DD hh:mm:ss.mmm+hh:mm": the UTC fields of `seconds` since 1970 (0 is now) and the local standard offset.
/// The text lasts until the calling thread has made four others.
const char* printf_ex_time_text(int64_t seconds = 0);

/// `vsnprintf` into a string of the size it needs.
JME_PRINTF_FORMAT(1, 0) std::string format_arguments(const char* format, va_list arguments);

/// What the macros call.
JME_PRINTF_FORMAT(5, 6)
[[gnu::cold]] void log_line(const log_module& module, const char* word, const char* file, int line, const char* format,
                            ...);

/// What the limited macros call once the site has admitted the occurrence.
JME_PRINTF_FORMAT(6, 7)
[[gnu::cold]] void log_line_repeated(const log_module& module, const log_repeat::occurrence& occurrence,
                                     const char* word, const char* file, int line, const char* format, ...);

/// " (recurred N times in S.s s)", or nothing when `recurred` is 0.
std::string recurrence_text(uint64_t recurred, uint64_t elapsed_us);

/// Bytes that came from outside, as a line may show them: control characters and what is no UTF-8 escaped, and cut
/// after `limit` characters with the number of bytes there were.
std::string log_bytes(std::string_view bytes, size_t limit = 200);

/// The longest message of a line; what is longer is cut.
inline constexpr size_t max_log_message = 900;

}  // namespace jme

#define JME_LOG_TAG(tag) [[maybe_unused]] static constinit ::jme::log_module this_log_module(tag)

#define JME_LOG_ALWAYS(threshold, word, ...)           \
    (this_log_module.module_log_level() <= (threshold) \
         ? void()                                      \
         : ::jme::log_line(this_log_module, word, __FILE_NAME__, __LINE__, __VA_ARGS__))

/// Evaluates `write`, in which `jme_occurrence_` is the site's admitted occurrence, at most once a second for each
/// `subject` (a string view). A statement, so that the arguments are evaluated in the caller's own scope.
#define JME_LOG_LIMITED_FOR(enabled, subject, write)                                                            \
    do {                                                                                                        \
        if (enabled) {                                                                                          \
            static constinit ::jme::log_repeat jme_log_site_;                                                   \
            if (const auto jme_occurrence_ = jme_log_site_.admit_now(subject); jme_occurrence_.admitted) write; \
        }                                                                                                       \
    } while (false)

#define JME_LOG_LIMITED(enabled, write) JME_LOG_LIMITED_FOR(enabled, ::std::string_view(), write)

#define JME_LOG_FOR(threshold, word, subject, ...)                 \
    JME_LOG_LIMITED_FOR(                                           \
        this_log_module.module_log_level() > (threshold), subject, \
        ::jme::log_line_repeated(this_log_module, jme_occurrence_, word, __FILE_NAME__, __LINE__, __VA_ARGS__))

#define JME_LOG(threshold, word, ...) JME_LOG_FOR(threshold, word, ::std::string_view(), __VA_ARGS__)

#define JME_ERR(...) JME_LOG(0, "err", __VA_ARGS__)
#define JME_WARN(...) JME_LOG(1, "warn", __VA_ARGS__)
#define JME_INFO(...) JME_LOG(1, "info", __VA_ARGS__)
/// Limited for each `subject` on its own: a channel's name, a peer's address, a file's path.
#define JME_ERR_FOR(subject, ...) JME_LOG_FOR(0, "err", subject, __VA_ARGS__)
#define JME_WARN_FOR(subject, ...) JME_LOG_FOR(1, "warn", subject, __VA_ARGS__)
#define JME_INFO_FOR(subject, ...) JME_LOG_FOR(1, "info", subject, __VA_ARGS__)
#define JME_TRACE(...) JME_LOG_ALWAYS(2, "tag", __VA_ARGS__)
#define JME_ERR_ALWAYS(...) JME_LOG_ALWAYS(0, "err", __VA_ARGS__)
#define JME_WARN_ALWAYS(...) JME_LOG_ALWAYS(1, "warn", __VA_ARGS__)
#define JME_INFO_ALWAYS(...) JME_LOG_ALWAYS(1, "info", __VA_ARGS__)

/// The two arguments of "%.*s" for a string or a view. `text` is evaluated twice.
#define JME_SV(text) static_cast<int>((text).size()), ((text).empty() ? "" : (text).data())
