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

void stage(const file_replacement& replacement) {
    const std::string staged = staging_name(replacement);
    fs::copy_file(replacement.source, staged, fs::copy_options::overwrite_existing);
    if (fs::exists(replacement.target)) fs::permissions(staged, fs::status(replacement.target).permissions());
    // Otherwise a power cut could leave an empty file under the new name.
    if (!file(staged, open_mode::read).sync()) {
        throw fs::filesystem_error("fsync", staged, {errno, std::system_category()});
    }
}

}  // namespace

std::optional<std::string> create_private_directory(const std::string& prefix) {
    std::string name = prefix + "XXXXXX";
    return ::mkdtemp(name.data()) ? std::optional(name) : std::nullopt;
}

bool install(const installation& job, std::string& error) {
    std::error_code ignored;
    try {
        for (const file_replacement& file : job.files) stage(file);
        for (const file_replacement& file : job.files) fs::rename(staging_name(file), file.target);
    } catch (const fs::filesystem_error& failure) {
        error = "rename() with syserr[" + failure.code().message() + ']';
        for (const file_replacement& file : job.files) fs::remove(staging_name(file), ignored);
        return false;
    }
    fs::remove_all(job.directory, ignored);
    fs::remove(job.package, ignored);
    return true;
}

}  // namespace jme::os
