// The batch file that replaces files which a running program holds, under names that a batch file could misread.
#include <gmock/gmock.h>

#include <share.h>

#include <algorithm>
#include <filesystem>
#include <list>

#include "platforms/api/file.h"
#include "platforms/api/installer.h"
#include "support/support.h"

namespace jme {
namespace {

using namespace test;

bool exists(const std::string& name) {
    return std::filesystem::exists(os::to_path(name));
}

/// Holds a file as a loaded library is held: nobody may write it meanwhile.
os::stream hold(const std::string& name) {
    os::stream held(_wfsopen(os::to_path(name).c_str(), L"rb", _SH_DENYWR));
    if (!held) throw std::runtime_error("cannot hold " + name);
    return held;
}

class installer : public testing::Test {
protected:
    std::string windows_path(std::string_view name) const {
        std::string path = dir / name;
        std::ranges::replace(path, '/', '\\');
        return path;
    }

    /// Names with a space, characters that cmd treats specially, and some outside ASCII. Wine's cmd expands a
    /// variable's value once more, unlike Windows', so no '%'.
    os::installation job() {
        const std::string installed = windows_path("in stalled & ^ok! (x) \xc3\xa9t\xc3\xa9 \xe2\x82\xac");
        std::filesystem::create_directory(os::to_path(installed));
        os::installation result{.package = windows_path("jmex.1.2 & !os!.jcab"),
                                .script = windows_path("jmex.1.2 & \xc3\xa9.bat")};
        write_file(result.package, "package");
        for (const std::string name : {"np(1).dll", "jme_ie & x.ocx"}) {
            const std::string target = installed + '\\' + name;
            write_file(target, "old");
            const std::string& data = contents_.emplace_back("new " + name);
            result.files.push_back({bytes_of(data), target});
        }
        return result;
    }

    /// Where a new file waits beside the one that it replaces.
    static std::string staged(const os::file_replacement& file) { return file.target + ".new"; }

    /// Starts the job; the failure is the test's.
    static bool started(const os::installation& job) {
        std::string error;
        if (os::install(job, error)) return true;
        ADD_FAILURE() << error;
        return false;
    }

    static bool finished(const os::installation& job) {
        return !exists(job.script) && !exists(job.package) &&
               std::ranges::none_of(job.files, [](const os::file_replacement& file) { return exists(staged(file)); });
    }

    std::list<std::string> contents_;  ///< what the jobs install, for as long as they run
    temp_dir dir;
};

TEST_F(installer, replaces_the_files_and_removes_what_it_came_with) {
    const os::installation replacing = job();
    ASSERT_TRUE(started(replacing));
    ASSERT_TRUE(wait_until([&] { return finished(replacing); }));
    EXPECT_EQ(read_file(replacing.files[0].target), "new np(1).dll");
    EXPECT_EQ(read_file(replacing.files[1].target), "new jme_ie & x.ocx");
}

TEST_F(installer, waits_until_a_held_file_is_let_go) {
    const os::installation replacing = job();
    auto held = hold(replacing.files[1].target);
    ASSERT_TRUE(started(replacing));
    ASSERT_TRUE(wait_until([&] { return read_file(replacing.files[0].target) != "old"; }));
    // Time for at least one more attempt at the held file.
    ASSERT_FALSE(wait_until([&] { return read_file(replacing.files[1].target) != "old"; }, 6s));
    EXPECT_TRUE(exists(replacing.script));
    EXPECT_TRUE(exists(staged(replacing.files[1])));

    held.reset();
    ASSERT_TRUE(wait_until([&] { return finished(replacing); }));
    EXPECT_EQ(read_file(replacing.files[1].target), "new jme_ie & x.ocx");
}

TEST_F(installer, makes_directories_that_did_not_exist) {
    const auto first = os::create_private_directory(windows_path("d")),
               second = os::create_private_directory(windows_path("d"));
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);
    EXPECT_TRUE(first->starts_with(windows_path("d")));
    EXPECT_TRUE(exists(*first) && exists(*second));
}

TEST_F(installer, says_which_step_failed) {
    os::installation nowhere = job();
    nowhere.script = windows_path("no such folder\\x.bat");
    std::string error;
    EXPECT_FALSE(os::install(nowhere, error));
    EXPECT_THAT(error, testing::StartsWith("fopen() with syserr["));
}

}  // namespace
}  // namespace jme
