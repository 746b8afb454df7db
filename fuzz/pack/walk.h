// Whatever a decoder or an import accepts must be safe to read to its last byte, and survive the serial form.
#pragma once

#include "fuzz.h"
#include "pack_kit.h"

namespace jme::test {

inline void walk(const void* record) {
    const pack_def& def = everything();
    char xml[4096];
    pack_export_as_xml(def, {}, 0, record, xml);

    byte_vector form = serial_of(def, record, 0);
    const byte_vector original = form;
    const void* decoded = pack_serial_decode(&def, form);
    FUZZ_CHECK(decoded);
    FUZZ_CHECK(serial_of(def, decoded, 0) == original);
    FUZZ_CHECK(json_of(def, decoded) == json_of(def, record));
}

/// Imports into a dirty buffer, and again into one of just the size that was used.
template <class Import>
void import_and_walk(Import import) {
    byte_vector roomy(everything().data_size + 256, 0xee);
    const int used = import(roomy);
    if (used < 0) return;
    FUZZ_CHECK(used <= std::ssize(roomy));
    walk(roomy.data());

    byte_vector exact(static_cast<size_t>(used), 0xee);
    if (import(exact) >= 0) walk(exact.data());
}

}  // namespace jme::test
