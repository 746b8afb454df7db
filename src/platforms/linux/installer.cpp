#include "platforms/api/installer.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "platforms/api/file.h"

namespace jme::os {
namespace {

namespace fs = std::filesystem;

/// A rename cannot cross file systems, so the new file is first put beside the old one.
std::string staging_name(const file_replacement& file) {
    return file.target + ".new." + std::to_string(::getpid());
}

[[noreturn]] void fail(const char* step, const std::string& name) {
    throw fs::filesystem_error(step, name, {errno, std::system_category()});
}

/// A new file, made here and written from memory: nothing that was there before under the name is followed.
void stage(const file_replacement& replacement) {
    const std::string staged = staging_name(replacement);
    std::error_code ignored;
    fs::remove(staged, ignored);
    file written(staged, open_mode::create_new);
    if (!written) fail("open", staged);
    if (!written.write_at(0, replacement.data)) fail("write", staged);
    const fs::file_status old = fs::status(replacement.target, ignored);
    if (fs::exists(old)) fs::permissions(staged, old.permissions());
    // Otherwise a power cut could leave an empty file under the new name.
    if (!written.sync() || !written.close()) fail("fsync", staged);
}

}  // namespace

std::optional<std::string> create_private_directory(const std::string& prefix) {
    std::string name = prefix + "XXXXXX";
    return ::mkdtemp(name.data()) ? std::optional(name) : std::nullopt;
}

bool install(const installation& job, std::string& error) {
    std::error_code ignored;
    const char* step = "write()";
    try {
        for (const file_replacement& file : job.files) stage(file);
        step = "rename()";
        for (const file_replacement& file : job.files) fs::rename(staging_name(file), file.target);
    } catch (const fs::filesystem_error& failure) {
        error = std::string(step) + " with syserr[" + failure.code().message() + ']';
        for (const file_replacement& file : job.files) fs::remove(staging_name(file), ignored);
        return false;
    }
    fs::remove(job.package, ignored);
    return true;
}

}  // namespace jme::os
