/*
 * Turns a key into a file name and then reads, replaces or removes that file as a whole. Old
 * contents come in through read, and bytes go out through keep, which parks them in result_. A
 * span handed out by one call therefore lasts only until the next call that keeps a value.
 */
#include "jcore/depository/file_store.h"

#include "jcore/depository/messages.h"
#include "jcore/depository/methods.h"
#include "jcore/text/string_ex.h"

namespace jme::dps {
namespace {

constexpr size_t max_name_length = 255;
constexpr uint64_t max_value_size = INT32_MAX - 1;

// Two hexadecimal digits stand for each byte, so a key may have at most 255 / 2 = 127 bytes. The
// bytes 0x41 0x0f give the name 410f.
std::optional<std::string> name_of(byte_span key) {
    if (key.size() > max_name_length / 2) return std::nullopt;
    std::string name;
    for (const uint8_t byte : key) name += format("%02x", byte);
    return name;
}

}  // namespace

int file_store::get(byte_span key, dps_value& value) {
    const auto name = name_of(key);
    if (!name) return dps_get_invalid;
    byte_vector content;
    if (const int result = read(*name, content)) return result;
    // An empty file counts as success, with value left as the caller passed it.
    if (content.empty()) return 0;
    value.data = keep(std::move(content));
    value.dlen = static_cast<uint32_t>(value.data.size());
    return 0;
}

int file_store::set(uint32_t flag, byte_span key, byte_span data, dps_set_result& result) {
    const auto name = name_of(key);
    if (!name) return dps_file_key_too_long;
    // Empty data deletes the file whatever the method in flag, and result stays untouched.
    if (data.empty()) return dir_.remove(*name) ? 0 : write_failed();

    // A value that merely cannot be read must not be taken for an absent one, and overwritten.
    const uint32_t method = flag & dps_method_mask;
    byte_vector old;
    if (method != 0 && dir_.may_exist(*name) && read(*name, old) != 0) return dps_file_unreadable;
    result.existed = !old.empty();

    const bool keeps_old = result.existed && method == dps_if_absent;
    byte_vector value = keeps_old ? old : to_vector(data);
    if (result.existed && !keeps_old) {
        const auto computed = calc_data(method, old, data);
        if (!computed) {
            DPS_ERR("dps__set_base_fs", dir_, "failed when dps__calc_data()");
            return dps_file_method_failed;
        }
        value = to_vector(computed->value());
    }
    if (!keeps_old && !dir_.replace(*name, value)) return write_failed();
    result.data_last = keep(std::move(value));
    result.dlen_last = static_cast<uint32_t>(result.data_last.size());
    return 0;
}

int file_store::read(const std::string& name, byte_vector& content) const {
    const os::file file = dir_.open(name, os::open_mode::read);
    const auto size = file ? file.size() : std::nullopt;
    // A file whose size cannot be had is reported as absent too, which is why set asks may_exist
    // before it reads.
    if (!size) return dps_get_absent;
    if (*size == 0) DPS_WARN("dps__base_fs_get", dir_, "invalid file-size[0]");

    const bool fits = *size <= max_value_size;
    if (fits) {
        // The spare byte lets keep append its NUL without a reallocation when get moves the
        // content there.
        content.reserve(static_cast<size_t>(*size) + 1);
        content.resize(static_cast<size_t>(*size));
        // A short read counts as a failure, so a truncated value is never passed on.
        if (file.read_at(0, content) == content.size()) return 0;
    }
    DPS_ERR("dps__base_fs_get", dir_, "failed when %s(%s) with syserr[%s]", fits ? "fread" : "malloc",
            std::to_string(*size).c_str(), fits ? sys_error_text().c_str() : "too large");
    return dps_file_unreadable;
}

/// The last step of an operation, because its arguments may lie in the result of the one before.
byte_span file_store::keep(byte_vector value) {
    result_ = std::move(value);
    result_.push_back(0);
    // The span leaves out the NUL, which is there only for callers that read on as text.
    return byte_span(result_).first(result_.size() - 1);
}

int file_store::write_failed() const {
    DPS_ERR("dps__set_base_fs", dir_, "failed with syserr[%s]", sys_error_text().c_str());
    return dps_file_unwritten;
}

}  // namespace jme::dps
