/*
 * Turns an engine event into text with bare member names and escaped, quoted strings.
 */
#include "jmec/mec.h"

namespace jme {
namespace {

std::string literal(std::string_view text) {
    return '"' + json_escape(text) + '"';
}

}  // namespace

std::string mec_event_2_json(const mec_event& event) {
    std::string text = "{type:" + literal(event.type) + ",status:" + std::to_string(event.status);
    text += ",code:" + literal(event.code);
    // One of the three being set is enough to write the whole chl object, with the others as 0 or
    // "".
    if (event.chl_id != 0 || !event.chl_type.empty() || !event.chl_url.empty()) {
        text += ",chl:{id:" + std::to_string(event.chl_id) + ", type:" + literal(event.chl_type);
        text += ",url:" + literal(event.chl_url) + '}';
    }
    if (event.data) text += ",data:" + json_encode(*event.data);
    return text + '}';
}

}  // namespace jme
