/*
 * Reads the input as XML and walks the record imported from its root.
 */
#include "walk.h"

void jme::fuzz(byte_span input) {
    const xml_node root = test::read_xml(text_of(input));
    test::import_and_walk(
        [&](byte_vector& buffer) { return pack_import_from_xml(test::everything(), "e", root, buffer); });
}
