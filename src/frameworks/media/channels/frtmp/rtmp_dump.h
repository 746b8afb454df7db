// A debugging aid for looking at messages.
#pragma once

#include <cstdio>

#include "jcore/container/bytes.h"

namespace jme {

/// Writes lines of 32 bytes, in hexadecimal and then as characters. A null `file` is the standard output.
void rtmp_dump_data(std::FILE* file, byte_span data);

}  // namespace jme
