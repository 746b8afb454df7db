// Parameter texts survive being written and read again. Capability texts are only parsed.
#include "fuzz.h"
#include "jmedia/params.h"
#include "jmedia/type.h"

void jme::fuzz(byte_span input) {
    const media_params params = media_params_create(text_of(input));
    // Sized from the input alone and expected to be enough, since a negative length below is a
    // failure.
    std::vector<char> text(2 * input.size() + 3);
    const int length = media_params_2_desc(params, text);
    FUZZ_CHECK(length >= 0);
    FUZZ_CHECK(media_params_create({text.data(), static_cast<size_t>(length)}).pairs() == params.pairs());

    // A buffer of exactly the text's length must be refused, as the writer needs room beyond the
    // characters it counts.
    std::vector<char> tight(length);
    FUZZ_CHECK(media_params_2_desc(params, tight) < 0);
    for (const media_param& pair : params.pairs()) {
        FUZZ_CHECK(media_params_get(params, pair.key));
        media_params_get_int(params, pair.key);
    }
    media_capability_create(text_of(input));
}
