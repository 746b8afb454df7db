// Logging for code that serves both transports. A line goes out under the tag of the transport that the record belongs
// to, and every '@' in it becomes that transport's prefix:
//
//     P2P_ERR(tunnel, "@_tunnel__connect", "fail when @_tunnel__send_msg_connect");
//
// A record has `log()`, which gives its `log_target`, and `describe()`.
#pragma once

#include <string>
#include <string_view>

#include "jcore/log/log_repeat.h"
#include "jcore/log/printf_ex.h"

namespace jme::p2p {

struct log_target {
    log_module& module;
    const char* prefix;  ///< "p2pex" or "utp"

    /// Serves as the record where there is none.
    const log_target& log() const { return *this; }
    static std::string describe() { return {}; }
};

/// A peer's id or name as it may be shown: short and without control characters.
std::string printable(std::string_view text);

/// What the macros call.
JME_PRINTF_FORMAT(7, 8)
[[gnu::cold]] void log_record(const log_target& target, const char* word, const char* file, int line,
                              const std::string& record, const char* function, const char* pattern, ...);

/// The same for a line that the call site has admitted as the first of a run, or as the one of its second.
JME_PRINTF_FORMAT(8, 9)
[[gnu::cold]] void log_record_repeated(const log_target& target, const log_repeat::occurrence& occurrence,
                                       const char* word, const char* file, int line, const std::string& record,
                                       const char* function, const char* pattern, ...);

}  // namespace jme::p2p

#define P2P_LOG_ALWAYS(threshold, word, record, ...)         \
    ((record).log().module.module_log_level() <= (threshold) \
         ? void()                                            \
         : ::jme::p2p::log_record((record).log(), word, __FILE_NAME__, __LINE__, (record).describe(), __VA_ARGS__))

/// Limited at the call site, as the macros of printf_ex.h are: a peer can make most of these happen with every
/// datagram.
#define P2P_LOG_FOR(threshold, word, record, subject, ...)                                                    \
    JME_LOG_LIMITED_FOR((record).log().module.module_log_level() > (threshold), subject,                      \
                        ::jme::p2p::log_record_repeated((record).log(), jme_occurrence_, word, __FILE_NAME__, \
                                                        __LINE__, (record).describe(), __VA_ARGS__))
#define P2P_LOG(threshold, word, record, ...) P2P_LOG_FOR(threshold, word, record, ::std::string_view(), __VA_ARGS__)

#define P2P_ERR(record, ...) P2P_LOG(0, "err", record, __VA_ARGS__)
#define P2P_WARN(record, ...) P2P_LOG(1, "warn", record, __VA_ARGS__)
/// Limited for each `subject` on its own, such as the address that a datagram came from.
#define P2P_ERR_FOR(record, subject, ...) P2P_LOG_FOR(0, "err", record, subject, __VA_ARGS__)
#define P2P_WARN_FOR(record, subject, ...) P2P_LOG_FOR(1, "warn", record, subject, __VA_ARGS__)
#define P2P_TRACE(record, ...) P2P_LOG_ALWAYS(2, "tag", record, __VA_ARGS__)
#define P2P_ERR_ALWAYS(record, ...) P2P_LOG_ALWAYS(0, "err", record, __VA_ARGS__)
#define P2P_WARN_ALWAYS(record, ...) P2P_LOG_ALWAYS(1, "warn", record, __VA_ARGS__)
