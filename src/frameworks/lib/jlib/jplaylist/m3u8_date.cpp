#include "jplaylist/m3u8_date.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "jcore/text/numbers.h"
#include "jcore/text/string_ex.h"
#include "platforms/api/clock.h"

namespace jme {
namespace {

/// Fields beyond their range carry over into the next larger one.
int64_t utc_seconds(int year, int month, int day, int hour, int minute, int second) {
    namespace chrono = std::chrono;
    const chrono::year_month year_and_month = chrono::year(year) / chrono::January + chrono::months(month - 1);
    const int64_t days = chrono::sys_days(year_and_month / 1).time_since_epoch().count() + day - 1;
    return ((days * 24 + hour) * 60 + minute) * 60 + second;
}

int field(std::string_view text, size_t position, size_t digits = 2) {
    if (text.size() < position + digits) return 0;
    return parse_unsigned<uint16_t>(text.substr(position, digits)).value_or(0);
}

/// Seconds east of UTC, from what follows the whole seconds.
int zone_offset(std::string_view zone) {
    if (zone.starts_with('.')) zone = trim_left(zone.substr(1), "0123456789");
    const int offset = (field(zone, 1) * 60 + field(zone, 4)) * 60;
    return zone.starts_with('-') ? -offset : offset;
}

}  // namespace

int64_t m3u8_date_decode(std::string_view text) {
    constexpr size_t zone_position = 19;
    const int64_t local = utc_seconds(field(text, 0, 4), std::max(field(text, 5), 1), field(text, 8), field(text, 11),
                                      field(text, 14), field(text, 17));
    return local - zone_offset(text.substr(std::min(zone_position, text.size())));
}

std::string m3u8_date_encode(int64_t seconds) {
    const std::optional<std::tm> calendar = os::local_calendar(seconds);
    const std::tm at = calendar.value_or(std::tm{});
    const int year = at.tm_year + 1900;
    const int month = at.tm_mon + 1;
    const int64_t offset =
        calendar ? utc_seconds(year, month, at.tm_mday, at.tm_hour, at.tm_min, at.tm_sec) - seconds : 0;
    const int minutes = static_cast<int>(std::abs(offset) / 60);
    return format("%04d-%02d-%02dT%02d:%02d:%02d%s%02d:%02d", year, month, at.tm_mday, at.tm_hour, at.tm_min, at.tm_sec,
                  offset < 0 ? "-" : "+", minutes / 60, minutes % 60);
}

}  // namespace jme
