// The data of a recording: samples gathered into few large writes, and what a failed write takes from the tables.
#pragma once

#include "jmp4/mp4_lib.h"

namespace jme {

/// Adds a sample's bytes behind the data. False when the disk refused them or bytes gathered before them; the tables
/// then hold only what is in the file, and `os::last_error()` tells why.
bool mp4_data_append(mp4_file& file, byte_span data);

/// Puts the gathered bytes into the file. False as for `mp4_data_append`.
bool mp4_data_flush(mp4_file& file);

}  // namespace jme
