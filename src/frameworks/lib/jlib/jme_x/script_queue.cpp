#include "jme_x/script_queue.h"

#include "jcore/text/string_ex.h"

namespace jme {

std::string valid_utf8(std::string_view text) {
    return ansi_str_create(unicode_str_create(text));
}

std::string script_escape(std::string_view text) {
    std::u16string escaped;
    for (const char16_t c : unicode_str_create(text)) {
        switch (c) {
            case u'\\': escaped += u"\\\\"; break;
            case u'\'': escaped += u"\\'"; break;
            case u'\r': escaped += u"\\r"; break;
            case u'\n': escaped += u"\\n"; break;
            // To a script engine these two end a line as well.
            case u'\u2028': escaped += u"\\u2028"; break;
            case u'\u2029': escaped += u"\\u2029"; break;
            default: escaped += c;
        }
    }
    return ansi_str_create(escaped);
}

script_queue::script_queue(std::string_view function) : function_(valid_utf8(function)) {}

std::string script_queue::build_js(std::string_view json) const {
    if (function_.empty()) return valid_utf8(json);
    return "if(!!window." + function_ + "){" + function_ + "('" + script_escape(json) + "');};";
}

void script_queue::push_script(std::string script) {
    const std::scoped_lock held(mutex_);
    scripts_.push_back(std::move(script));
}

void script_queue::push_ready() {
    push_script(build_js(format(R"({type:"ready",version:"%s"})", jmex_version)));
}

bool script_queue::push_event(const mec_event& event) {
    std::string script = build_js(mec_event_2_json(event));
    const std::scoped_lock held(mutex_);
    if (scripts_.size() >= max_pending && event.type != "close") return false;
    scripts_.push_back(std::move(script));
    return true;
}

std::optional<std::string> script_queue::pop(size_t* pending) {
    const std::scoped_lock held(mutex_);
    std::optional<std::string> script;
    if (!scripts_.empty()) {
        script = std::move(scripts_.front());
        scripts_.pop_front();
    }
    if (pending) *pending = scripts_.size();
    return script;
}

}  // namespace jme
