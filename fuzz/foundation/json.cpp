#include "jcore/json/json.h"

#include "fuzz.h"

void jme::fuzz(byte_span input) {
    int error = 0;
    const json_ptr tree = json_decode(text_of(input), &error);
    FUZZ_CHECK(error == 0 || (!tree && (error == json_invalid_character || error == json_incomplete)));
    if (!tree) return;

    for (const json_ptr& child : tree->children) {
        int64_t integer = 0;
        double number = 0;
        json_get_int64(child.get(), integer);
        json_get_double(child.get(), number);
    }

    // Only a bare word with a control character in it is written in a form that is no longer a word.
    const std::string text = json_encode(*tree);
    const json_ptr again = json_decode(text);
    FUZZ_CHECK(again ? json_encode(*again) == text : text_of(input).find_first_of("\b\f") != text.npos);
}
