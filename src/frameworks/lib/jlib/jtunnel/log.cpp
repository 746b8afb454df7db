#include "jtunnel/log.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

namespace jme::p2p {
namespace {

constexpr size_t max_shown_text = 64;
constexpr size_t max_reason_size = 1024;

std::string with_prefix(std::string_view text, const char* prefix) {
    std::string result;
    for (const char c : text) {
        if (c == '@') {
            result += prefix;
        } else {
            result += c;
        }
    }
    return result;
}

}  // namespace

std::string printable(std::string_view text) {
    std::string shown(text.substr(0, max_shown_text));
    std::ranges::replace_if(
        shown, [](char c) { return c < ' ' || c > '~'; }, '?');
    return shown;
}

namespace {

void write_record(const log_target& target, const log_repeat::occurrence& occurrence, const char* word,
                  const char* file, int line, const std::string& record, const char* function, const char* pattern,
                  va_list arguments) {
    char reason[max_reason_size];
    std::vsnprintf(reason, sizeof reason, with_prefix(pattern, target.prefix).c_str(), arguments);
    log_line_repeated(target.module, occurrence, word, file, line, "%s(%s) %s",
                      with_prefix(function, target.prefix).c_str(), record.c_str(), reason);
}

}  // namespace

void log_record(const log_target& target, const char* word, const char* file, int line, const std::string& record,
                const char* function, const char* pattern, ...) {
    va_list arguments;
    va_start(arguments, pattern);
    write_record(target, {}, word, file, line, record, function, pattern, arguments);
    va_end(arguments);
}

void log_record_repeated(const log_target& target, const log_repeat::occurrence& occurrence, const char* word,
                         const char* file, int line, const std::string& record, const char* function,
                         const char* pattern, ...) {
    va_list arguments;
    va_start(arguments, pattern);
    write_record(target, occurrence, word, file, line, record, function, pattern, arguments);
    va_end(arguments);
}

}  // namespace jme::p2p
