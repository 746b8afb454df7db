/*
 * Decodes the input as JSON and, if that succeeds, walks the record imported from it.
 */
#include "walk.h"

void jme::fuzz(byte_span input) {
    const json_ptr root = json_decode(text_of(input));
    if (!root) return;
    test::import_and_walk(
        [&](byte_vector& buffer) { return pack_import_from_json(test::everything(), *root, buffer); });
}
