/*
 * Reads the input as a query and walks what its parameters import into a record.
 */
#include "walk.h"

void jme::fuzz(byte_span input) {
    const std::vector<http_param> params = test::read_query(text_of(input));
    test::import_and_walk(
        [&](byte_vector& buffer) { return pack_import_from_http(test::everything(), params, buffer); });
}
