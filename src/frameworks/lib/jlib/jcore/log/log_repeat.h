// How one call site says a failure that repeats with the media or with a stranger's bytes: for each subject it is
// about (a channel, a peer's address, a file), the first time word for word, then at most once a second with the
// number of times it recurred in between. What a site holds back is written when the failure stops and when the
// process ends, so that no count is lost.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

namespace jme {

class log_module;

/// The state of one call site. It has static storage and is never destroyed; any thread may ask it.
class log_repeat {
public:
    static constexpr uint64_t interval_us = 1'000'000;
    /// Subjects that a site tells apart; beyond them, the one that was quiet longest makes room.
    static constexpr size_t max_subjects = 32;
    /// New subjects that a site says in a burst, and then one a second: a stranger who sends from ever new addresses
    /// is counted, not said each time.
    static constexpr int new_subjects_burst = 8;

    struct occurrence {
        bool admitted = false;
        uint64_t recurred = 0;    ///< held back since the line before
        uint64_t elapsed_us = 0;  ///< from the line before to the last of those held back
        log_repeat* site = nullptr;
        uint64_t subject = 0;
    };

    /// `admit` at the monotonic clock's time.
    occurrence admit_now(std::string_view subject = {});

    /// Whether the occurrence about `subject` at `now_us` is to be written.
    occurrence admit(uint64_t now_us, std::string_view subject = {});

    /// Keeps what an admitted occurrence wrote, which the count of those held back after it repeats.
    void remember(const occurrence& said, const log_module& module, const char* word, const char* file, int line,
                  std::string_view text);

    struct state;

private:
    state& the_state();

    std::atomic<state*> state_ = nullptr;
};

/// Writes the counts that sites hold back: those whose failure has not recurred for a second, or all of them. The
/// process does the first by itself and the second when it ends.
void printf_ex_write_held_counts(bool all);

/// Writes every held count and lets each site say its next occurrences as it would first in a new process: for a
/// program that runs cases one after another in one process, each of which judges what the log says.
void printf_ex_forget_repeats();

/// How many sites hold back counts that are still to be written.
size_t printf_ex_held_sites();

}  // namespace jme
