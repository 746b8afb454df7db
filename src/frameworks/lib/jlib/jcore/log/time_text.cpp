/*
 * Renders a moment as fixed-width text in a small ring of buffers owned by the calling thread, so
 * the returned pointers need no freeing and no lock. The clock and the zone are read only for a
 * new present moment; the zone is then shared by all threads through one atomic.
 */
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>

#include "jcore/log/printf_ex.h"
#include "platforms/api/clock.h"

namespace jme {
namespace {

using time_text = std::array<char, 30>;

/// The last few texts of one thread, so that several can stand in one message.
struct recent_texts {
    std::array<time_text, 4> texts{};
    size_t newest = 0;
    // Asking again for the same millisecond returns the same buffer and uses up no slot.
    int64_t newest_ms = INT64_MIN;
};

/// Minutes west of UTC, as of the last text for the present.
constexpr int32_t zone_unknown = INT32_MIN;
constinit std::atomic<int32_t> zone_bias = zone_unknown;

void fill(time_text& text, int64_t seconds, int milliseconds) {
    // Negative seconds, a failed conversion or a year past 9999 give an all-zero date, which keeps
    // the text at 29 characters and its terminator.
    const auto date = seconds >= 0 ? os::utc_calendar(seconds) : std::nullopt;
    const bool printable = date && date->tm_year + 1900 <= 9999;
    const std::tm fields = printable ? *date : std::tm{.tm_mon = -1, .tm_year = -1900};
    const int32_t bias = zone_bias;
    // The unknown marker must not reach abs(), since INT32_MIN has no positive counterpart.
    const int32_t offset = bias == zone_unknown ? 0 : std::abs(bias);

    char* out = text.data();
    // Fills digits from the right: put(7, 2, ':') writes "07:" and advances three.
    const auto put = [&out](int value, int digits, char separator) {
        for (int i = digits; i-- > 0; value /= 10) out[i] = static_cast<char>('0' + value % 10);
        out[digits] = separator;
        out += digits + 1;
    };
    put(fields.tm_year + 1900, 4, '-');
    put(fields.tm_mon + 1, 2, '-');
    put(fields.tm_mday, 2, ' ');
    put(fields.tm_hour, 2, ':');
    put(fields.tm_min, 2, ':');
    put(fields.tm_sec, 2, '.');
    // West is positive, so a bias of -480 prints "+08:00".
    put(milliseconds, 3, bias < 0 ? '+' : '-');
    put(offset / 60, 2, ':');
    put(offset % 60, 2, '\0');
}

}  // namespace

const char* printf_ex_time_text(int64_t seconds) {
    using namespace std::chrono;
    static thread_local constinit recent_texts recent;

    const bool present = seconds == 0;
    int milliseconds_part = 0;
    if (present) {
        const int64_t now = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
        seconds = now / 1000;
        milliseconds_part = static_cast<int>(now % 1000);
    }

    // Multiplied unsigned, because huge seconds would overflow a signed product.
    const auto moment = static_cast<int64_t>(static_cast<uint64_t>(seconds) * 1000 + milliseconds_part);
    if (moment != recent.newest_ms) {
        if (present) zone_bias = os::standard_zone_offset() / 60;
        recent.newest = (recent.newest + 1) % recent.texts.size();
        recent.newest_ms = moment;
        fill(recent.texts[recent.newest], seconds, milliseconds_part);
    }
    return recent.texts[recent.newest].data();
}

}  // namespace jme
