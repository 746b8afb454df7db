// Update packages: named files, compressed together and protected by a CRC. docs/update.md has the format.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "jcore/container/bytes.h"
#include "jcore/text/args.h"

namespace jme {

/// No package file, and no payload before compression, is larger.
inline constexpr size_t jcab_max_size = size_t{256} << 20;

enum jcab_error {
    jcab_param_invalid = -1,
    jcab_file_failed = -2,
    jcab_buffer_too_small = -2,
    jcab_encode_failed = -4,
};

struct jcab_entry {
    std::string name;
    byte_span data;  ///< lives as long as the package
};

/// A package in memory, used by one thread at a time. One that was decoded is read-only.
class jcab {
public:
    std::span<const jcab_entry> entries() const { return entries_; }

    /// A buffer of this size is enough for `jcab_encode`, however badly the files compress.
    size_t encoded_size_bound() const;

    /// Reads a file into a new last entry. 0, `jcab_param_invalid` or `jcab_file_failed`.
    friend int jcab_add(jcab& cab, std::string_view name, const std::string& file_name);

    /// The package file's length, or a `jcab_error`. May be repeated.
    friend int jcab_encode(const jcab& cab, std::span<uint8_t> buffer);

private:
    friend std::unique_ptr<jcab> jcab_decode(byte_span file);

    bool decoded_ = false;
    std::vector<jcab_entry> entries_;
    std::vector<byte_vector> files_;
    std::unique_ptr<uint8_t[]> payload_;
};

std::unique_ptr<jcab> jcab_create();

/// Null, with a log line, for anything but a sound package.
std::unique_ptr<jcab> jcab_decode(byte_span file);

/// Writes each entry to `directory` (empty, or ending with a separator) followed by its name, but for names that could
/// lead elsewhere. True when all were written.
bool jcab_extract(const jcab& cab, const std::string& directory);

/// True when no entry has a name that could lead elsewhere, such as one with a separator or "..".
bool jcab_plain_names(const jcab& cab);

/// The command line "jcab -cf PACKAGE FILE..." or "jcab -xf PACKAGE"; any other prints the usage. 0 or a `jcab_error`.
int jcab_utils_entry(arg_list args);

/// A command line as the log shows it.
std::string jcab_describe_args(arg_list args);

}  // namespace jme
