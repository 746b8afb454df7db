// Any text as settings and as a request, and as the words of a peer inside an event.
#include "fuzz.h"
#include "jmec/event_data.h"
#include "jmec/mec.h"
#include "jmec/mec_param.h"

void jme::fuzz(byte_span input) {
    const std::string_view text = text_of(input);

    // The one text stands for both arguments, so both are parsed from the same arbitrary input.
    const engine_settings settings = param_for_engine_create(text, text);
    is_served(settings.vhosts, "/live/a/", stream_role::source);
    const media_params module = media_params_create(module_parameter_text(settings.module));
    // Eight pairs are written in any case and one more for each id that is set, which makes 8, 9
    // or 10.
    FUZZ_CHECK(module.size() == 8u + !settings.module.rtdp.id.empty() + !settings.module.jutp.id.empty());

    for (const param_stream& source : param_for_chl_create(text).sources) {
        // Holds whatever size the text asks for, zero and negative ones included.
        FUZZ_CHECK(source.cam.width >= 16 && source.cam.width % 2 == 0 && source.cam.fps > 0);
    }
    loggable_json(text);

    mec_event event{.type = "ctrl", .code = std::string(text), .chl_id = 1024, .data = json_create_object()};
    media_params_to_json(media_params_create(text), *event.data);
    // The raw text is the event's code, so a quote or control character in it must be escaped.
    // Otherwise the event would not decode, or would decode to other than five members.
    const json_ptr read_back = json_decode(mec_event_2_json(event));
    FUZZ_CHECK(read_back && read_back->children.size() == 5 && json_text(read_back.get(), "type") == "ctrl");
}
