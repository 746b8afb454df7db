// The head of a recording: the boxes that describe its samples, and their place in the file.
#pragma once

#include "jmp4/mp4_lib.h"

namespace jme {

/// Makes the recording playable. The head goes into the reserve; one that has outgrown it goes in front of a copy of
/// the data, which leaves the stream closed, or failing that behind the data. The results of `mp4_file_destroy`.
int mp4_file_write_tree(mp4_file& file);

}  // namespace jme
