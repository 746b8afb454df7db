#include "jcore/log/printf_ex.h"

#include <algorithm>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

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
/// control characters and bytes that are no UTF-8 become "\xNN". What passes `limit` characters is cut.
std::string printable(std::string_view text, size_t limit = max_log_message) {
    const auto is_plain = [](char c) { return static_cast<uint8_t>(c) >= 0x20 && c != 0x7f; };
    if (text.size() <= limit &&
        std::ranges::all_of(text, [&](char c) { return is_plain(c) && static_cast<uint8_t>(c) < 0x80; })) {
        return std::string(text);
    }
    std::string escaped;
    std::string_view rest = text;
    while (!rest.empty() && escaped.size() < limit) {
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
    if (!rest.empty()) escaped += "... (" + std::to_string(text.size()) + " bytes)";
    return escaped;
}

/// One line: time stamp, level word, message, where it was said and, for a repeated failure, how often it recurred.
std::string compose_text_line(const log_module& module, const char* word, const char* file, int line,
                              std::string_view message, std::string_view recurrence = {}) {
    const bool stamped = !std::string_view(module.tag()).starts_with("lib.jlib.jcore.");
    const std::string stamp = stamped ? '[' + std::string(printf_ex_time_text()) + "] " : "";
    return stamp + word + ": " + std::string(message) + ' ' + file + ':' + std::to_string(line) +
           std::string(recurrence) + "\r\n";
}

/// Writes lines that sites held back; only the one lock of the logger is taken.
void write_lines(const std::vector<std::string>& lines) {
    for (const std::string& line : lines) write_message([&] { return line; });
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
    write_message(
        [&] { return compose_text_line(module, word, file, line, printable(format_arguments(format, arguments))); });
    va_end(arguments);
}

void log_line_repeated(const log_module& module, const log_repeat::occurrence& occurrence, const char* word,
                       const char* file, int line, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    write_message([&] {
        const std::string message = printable(format_arguments(format, arguments));
        if (occurrence.site) occurrence.site->remember(occurrence, module, word, file, line, message);
        return compose_text_line(module, word, file, line, message,
                                 recurrence_text(occurrence.recurred, occurrence.elapsed_us));
    });
    va_end(arguments);
}

std::string log_bytes(std::string_view bytes, size_t limit) {
    return printable(bytes, limit);
}

// What a site holds back. A subject is known by a hash of its name; 0 is the site's own, for lines without one.
namespace {

struct subject_state {
    uint64_t key = 0;
    uint64_t due_us = 0;      ///< when the next occurrence is written
    uint64_t written_us = 0;  ///< when the last line was
    uint64_t last_us = 0;     ///< the last occurrence
    uint64_t held = 0;
    // What the last line said, which the count of those held back after it repeats.
    const log_module* module = nullptr;
    const char* word = "";
    const char* file = "";
    int line = 0;
    std::string text;

    /// When the failure has not recurred for a second: what is held back then is written on its own, since no line
    /// of the site's will carry it.
    uint64_t quiet_us() const { return std::max(due_us, last_us + log_repeat::interval_us); }

    /// The line that says what was held back, and clears it.
    std::string held_line() {
        std::string said =
            module ? compose_text_line(*module, word, file, line, text, recurrence_text(held, last_us - written_us))
                   : std::string();
        held = 0;
        return said;
    }
};

uint64_t subject_key(std::string_view subject) {
    if (subject.empty()) return 0;
    uint64_t hash = 14695981039346656037ull;  // FNV-1a
    for (const char c : subject) hash = (hash ^ static_cast<uint8_t>(c)) * 1099511628211ull;
    return hash | 1;
}

/// The sites that hold counts back, and the thread that writes them once their failure has stopped.
struct held_registry {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<log_repeat::state*> sites;
    bool running = false;  ///< the thread, which ends when nothing is held
    bool ends_registered = false;

    void add(log_repeat::state* site);
    void run();
};

held_registry& the_registry() {
    // Never destroyed, as the logger.
    static held_registry& instance = *new held_registry;
    return instance;
}

/// Every site that has been asked, for `printf_ex_forget_repeats`.
struct site_list {
    std::mutex mutex;
    std::vector<log_repeat::state*> sites;
};

site_list& the_sites() {
    static site_list& instance = *new site_list;
    return instance;
}

}  // namespace

struct log_repeat::state {
    std::mutex mutex;
    std::vector<subject_state> subjects;
    /// Occurrences about subjects beyond those the site says one by one.
    subject_state others;
    double new_subjects = new_subjects_burst;
    uint64_t refilled_us = 0;
    bool listed = false;  ///< in the registry

    /// Lines for what is held back and has not recurred for a second by `now_us`, or all; with the lock held.
    void take_held(uint64_t now_us, bool all, std::vector<std::string>& lines, uint64_t& next_due_us) {
        const auto take = [&](subject_state& subject) {
            if (subject.held == 0) return;
            if (all || now_us >= subject.quiet_us()) {
                lines.push_back(subject.held_line());
            } else {
                next_due_us = std::min(next_due_us, subject.quiet_us());
            }
        };
        for (subject_state& subject : subjects) take(subject);
        take(others);
    }

    bool holds() const {
        return others.held > 0 || std::ranges::any_of(subjects, [](const subject_state& s) { return s.held > 0; });
    }
};

log_repeat::state& log_repeat::the_state() {
    if (state* known = state_.load(std::memory_order_acquire)) return *known;
    auto* made = new state;
    state* expected = nullptr;
    if (!state_.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) {
        delete made;
        return *expected;
    }
    site_list& all = the_sites();
    const std::lock_guard lock(all.mutex);
    all.sites.push_back(made);
    return *made;
}

log_repeat::occurrence log_repeat::admit_now(std::string_view subject) {
    return admit(os::monotonic_us(), subject);
}

log_repeat::occurrence log_repeat::admit(uint64_t now_us, std::string_view subject) {
    occurrence now{.site = this, .subject = subject_key(subject)};
    state& site = the_state();
    std::vector<std::string> evicted;
    bool to_list = false;
    {
        const std::lock_guard lock(site.mutex);
        auto known = std::ranges::find(site.subjects, now.subject, &subject_state::key);
        if (known == site.subjects.end()) {
            site.new_subjects = std::min<double>(
                new_subjects_burst,
                site.new_subjects + static_cast<double>(now_us - std::min(site.refilled_us, now_us)) / interval_us);
            site.refilled_us = now_us;
            if (site.new_subjects < 1 && now.subject != 0) {
                subject_state& others = site.others;
                if (others.held++ == 0) {
                    others.written_us = now_us;
                    others.due_us = now_us + interval_us;
                }
                others.last_us = now_us;
                to_list = !std::exchange(site.listed, true);
                now.site = nullptr;
                known = site.subjects.end();
            } else {
                site.new_subjects -= 1;
                if (site.subjects.size() >= max_subjects) {
                    const auto quiet = std::ranges::min_element(site.subjects, {}, &subject_state::last_us);
                    if (quiet->held > 0) evicted.push_back(quiet->held_line());
                    site.subjects.erase(quiet);
                }
                known = site.subjects.insert(site.subjects.end(), subject_state{.key = now.subject});
            }
        }
        if (known != site.subjects.end()) {
            subject_state& said = *known;
            if (now_us < said.due_us) {
                ++said.held;
                said.last_us = now_us;
                to_list = !std::exchange(site.listed, true);
            } else {
                now.admitted = true;
                now.recurred = std::exchange(said.held, 0);
                now.elapsed_us = now.recurred ? said.last_us - said.written_us : 0;
                said.written_us = said.last_us = now_us;
                said.due_us = now_us + interval_us;
            }
        }
    }
    if (to_list) the_registry().add(&site);
    if (!evicted.empty()) write_lines(evicted);
    return now;
}

void log_repeat::remember(const occurrence& said, const log_module& module, const char* word, const char* file,
                          int line, std::string_view text) {
    state& site = the_state();
    const std::lock_guard lock(site.mutex);
    const auto known = std::ranges::find(site.subjects, said.subject, &subject_state::key);
    if (known == site.subjects.end()) return;
    known->module = &module;
    known->word = word;
    known->file = file;
    known->line = line;
    known->text.assign(text);
    // The others' count is said in words of its own, at the place of the first line about one of them.
    if (!site.others.module) {
        site.others.module = &module;
        site.others.word = word;
        site.others.file = file;
        site.others.line = line;
        site.others.text = "the same for more subjects than are said one by one";
    }
}

namespace {

void held_registry::add(log_repeat::state* site) {
    const std::lock_guard lock(mutex);
    if (std::ranges::find(sites, site) == sites.end()) sites.push_back(site);
    if (!std::exchange(running, true)) std::thread([this] { run(); }).detach();
    if (!std::exchange(ends_registered, true)) std::atexit([] { printf_ex_write_held_counts(true); });
    changed.notify_one();
}

/// Wakes when the first of the held counts falls due, and ends when none is left, so that a quiet process keeps no
/// thread of the log's.
void held_registry::run() {
    std::unique_lock lock(mutex);
    for (;;) {
        if (sites.empty()) {
            running = false;
            return;
        }
        lock.unlock();
        printf_ex_write_held_counts(false);
        lock.lock();
        uint64_t next_due_us = UINT64_MAX;
        for (log_repeat::state* site : sites) {
            std::vector<std::string> none;
            const std::lock_guard site_lock(site->mutex);
            site->take_held(0, false, none, next_due_us);
        }
        if (next_due_us == UINT64_MAX) continue;
        const uint64_t now_us = os::monotonic_us();
        changed.wait_for(lock, std::chrono::microseconds(next_due_us > now_us ? next_due_us - now_us : 0) +
                                   std::chrono::milliseconds(10));
    }
}

}  // namespace

void printf_ex_write_held_counts(bool all) {
    held_registry& registry = the_registry();
    std::unique_lock lock(registry.mutex);
    const std::vector<log_repeat::state*> sites = registry.sites;
    lock.unlock();

    const uint64_t now_us = os::monotonic_us();
    std::vector<std::string> lines;
    for (log_repeat::state* site : sites) {
        uint64_t next_due_us = UINT64_MAX;
        const std::lock_guard site_lock(site->mutex);
        site->take_held(now_us, all, lines, next_due_us);
        if (!site->holds()) site->listed = false;
    }
    // A site that held again meanwhile has listed itself again and stays.
    lock.lock();
    std::erase_if(registry.sites, [](log_repeat::state* site) {
        const std::lock_guard site_lock(site->mutex);
        return !site->listed;
    });
    lock.unlock();
    std::erase(lines, std::string());
    write_lines(lines);
}

void printf_ex_forget_repeats() {
    printf_ex_write_held_counts(true);
    site_list& all = the_sites();
    const std::lock_guard lock(all.mutex);
    for (log_repeat::state* site : all.sites) {
        const std::lock_guard site_lock(site->mutex);
        site->subjects.clear();
        site->others = {};
        site->new_subjects = log_repeat::new_subjects_burst;
    }
}

size_t printf_ex_held_sites() {
    held_registry& registry = the_registry();
    const std::lock_guard lock(registry.mutex);
    return registry.sites.size();
}

std::string recurrence_text(uint64_t recurred, uint64_t elapsed_us) {
    if (recurred == 0) return {};
    char text[80];
    std::snprintf(text, sizeof text, " (recurred %llu times in %.1f s)", static_cast<unsigned long long>(recurred),
                  static_cast<double>(elapsed_us) / 1e6);
    return text;
}

}  // namespace jme
