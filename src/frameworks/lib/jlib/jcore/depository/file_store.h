// The store behind the key type "file": each value is a file, named by its key in hexadecimal. The operations and their
// results are those of depository.h, whose checks of the arguments come first.
#pragma once

#include "jcore/depository/depository.h"
#include "jcore/depository/directory.h"

namespace jme::dps {

class file_store {
public:
    explicit file_store(directory dir) : dir_(std::move(dir)) {}

    const directory& dir() const { return dir_; }

    int get(byte_span key, dps_value& value);
    int set(uint32_t flag, byte_span key, byte_span data, dps_set_result& result);

private:
    int read(const std::string& name, byte_vector& content) const;
    byte_span keep(byte_vector value);
    int write_failed() const;

    directory dir_;
    byte_vector result_;  // The value handed out last, and a NUL.
};

}  // namespace jme::dps
