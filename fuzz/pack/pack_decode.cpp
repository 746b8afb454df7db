/*
 * Decodes a writable copy of the input and walks the record, if one comes out.
 */
#include "walk.h"

void jme::fuzz(byte_span input) {
    byte_vector form = to_vector(input);
    if (const void* record = pack_serial_decode(&test::everything(), form)) test::walk(record);
}
