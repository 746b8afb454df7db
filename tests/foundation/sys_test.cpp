/*
 * Runs the system layer against the real operating system: events, threads, child processes, named
 * mutexes, files with their locks, and WAV output. Tests that write files do so in a temp_dir of
 * their own and change environment variables through scoped_environment, so they share nothing but
 * the on_windows constant. Where an event must come, the wait is up to a minute and ends as soon
 * as it does; where nothing may come, it is a few milliseconds at most. Failures are mostly told
 * apart by negative codes, which the expectations pin down.
 */
#include <gmock/gmock.h>

#include <atomic>

#include "jcore/sys/dir.h"
#include "jcore/sys/file.h"
#include "jcore/sys/jevent.h"
#include "jcore/sys/jthread.h"
#include "jcore/sys/process.h"
#include "jcore/sys/wavefile.h"
#include "jcore/text/string_ex.h"
#include "platforms/api/library.h"
#include "platforms/api/named_mutex.h"
#include "support/support.h"

namespace jme {
namespace {

using test::temp_dir;

const bool on_windows = os::path_separator() == '\\';

TEST(events, reset_themselves_and_are_shared_by_name) {
    auto event = jevent_create("name");
    const auto same = jevent_create("name");
    // Setting twice leaves one signal, not two: the first wait on `same` takes it and the second
    // finds nothing.
    jevent_set(*event);
    jevent_set(*event);
    // Dropping one handle must not take the event away from the other holder of the name.
    event.reset();
    // An event without a name is shared with nobody, so it starts unset.
    EXPECT_EQ(jevent_wait(*jevent_create(), 0), -1);
    EXPECT_EQ(jevent_wait(*same, 0), 0);
    EXPECT_EQ(jevent_wait(*same, 1), -1);

    const jthread setter = jthread_create([&] { jevent_set(*same); });
    EXPECT_NE(setter.id(), 0u);
    EXPECT_EQ(jevent_wait(*same, 60'000), 0);
}

TEST(threads, may_throw_and_may_join_themselves) {
    EXPECT_FALSE(jthread_create(nullptr));
    // An exception that leaves the body must end only that thread; with std::thread it would
    // terminate the process.
    jthread_create([] { throw std::bad_alloc(); }).join();

    jevent_obj started;
    std::atomic<bool> done = false;
    jthread self;
    self = jthread_create([&] {
        // The body reads `self`, which the creating thread is still assigning. Waiting for
        // `started`, set after the assignment, keeps the two apart.
        jevent_wait(started, 60'000);
        // Joining from inside must return instead of waiting for itself, and it leaves the handle
        // empty.
        self.join();
        done = true;
    });
    jevent_set(started);
    ASSERT_TRUE(test::wait_until([&] { return done.load(); }));
    EXPECT_FALSE(self);
}

TEST(processes, a_child_sees_the_end_of_its_input) {
    const auto child = process_pipe_create(on_windows ? "cmd /q /k" : "sh");
    ASSERT_TRUE(child);
    ASSERT_EQ(process_pipe_write(*child, bytes_of("echo ping\n")), 10);
    // The shell ends when its input does. Without this the loop below would wait for output for
    // ever.
    child->close_input();

    std::string output;
    uint8_t buffer[64];
    // The output may arrive in several pieces, so they are collected until a count of 0 or less.
    for (int count; (count = process_pipe_read(*child, buffer)) > 0;) output += text_of({buffer, size_t(count)});
    EXPECT_THAT(output, testing::HasSubstr("ping"));
    EXPECT_EQ(process_pipe_write(*child, bytes_of("late")), -2);
}

TEST(processes, know_their_own_modules) {
    const std::string directory = dir_get_workdir().value();
    // Works only when the test binary lies below the working directory, whose length is cut off
    // the full path.
    const std::string name = process_get_path().value().substr(directory.size());
    const std::string_view names[] = {"", "no such module", name};
    // The empty and the unknown name are passed over; 2 is the index of the name that matched.
    EXPECT_THAT(process_get_module_path(names).value(), testing::FieldsAre(directory, 2));
    EXPECT_EQ(dir_get_module_dir(names), directory);
    EXPECT_FALSE(process_get_module_path(std::span(names).first(2)));
    // Drops the first letter of the file name. With no separator, npos + 2 wraps round to 1, which
    // has the same effect.
    const std::string_view name_ends[] = {std::string_view(name).substr(name.find_last_of("/\\") + 2)};
    EXPECT_FALSE(process_get_module_path(name_ends)) << "a longer name only ends like it";
    EXPECT_EQ(process_check_root() == 0, os::is_administrator().value());

    std::string error;
    EXPECT_FALSE(os::library::open("no such library", error));
    EXPECT_NE(error, "");
    const auto runtime = os::library::open(on_windows ? "msvcrt.dll" : "libc.so.6", error);
    EXPECT_EQ(runtime->function<int(int)>("abs")(-3), 3);
}

TEST(processes, a_named_mutex_has_one_holder) {
    const temp_dir scratch;
    const test::scoped_environment place("TMPDIR", scratch.path());
    // The process id in the name keeps test runs side by side from claiming each other's mutex.
    const std::string name = format("jme-test-%u", os::process_id());
    auto first = os::named_mutex::claim(name);
    EXPECT_TRUE(first);
    EXPECT_FALSE(os::named_mutex::claim(name));
    first.reset();
    EXPECT_TRUE(os::named_mutex::claim(name));
}

TEST(files, are_saved_loaded_and_listed_under_any_name) {
    const temp_dir scratch;
    // Missing parents are made on the way and a trailing separator is accepted; making the same
    // directory again also succeeds.
    ASSERT_EQ(dir_make(scratch / "a/目录/"), 0);
    ASSERT_EQ(dir_make(scratch / "a/目录"), 0);
    const std::string name = scratch / "a/目录/é.bin";
    ASSERT_EQ(file_save(name, test::random_bytes(5000)), 0);
    // The shorter save must replace all 5000 bytes, leaving no old tail.
    ASSERT_EQ(file_save(name, bytes_of("short"), file_locking::exclusive), 0);
    EXPECT_EQ(file_load(name, file_locking::exclusive), to_vector(bytes_of("short")));
    // A file over the limit, here 5 bytes against 4, is refused, not cut.
    EXPECT_FALSE(file_load(name, file_locking::none, 4));
    EXPECT_FALSE(file_load(scratch.path()));
    EXPECT_EQ(dir_make(name + "/below"), -2);
    // Unlike dir_make, file_save creates no parents.
    EXPECT_EQ(file_save(scratch / "missing/file", {}), -1);

    std::vector<std::string> entries;
    const auto listing = dir_open(scratch / "a/目录");
    while (const auto entry = dir_read(*listing)) entries.push_back(*entry);
    EXPECT_THAT(entries, testing::ElementsAre(".", "..", "é.bin"));
    EXPECT_FALSE(dir_open(name));

    uint32_t size = 0;
    EXPECT_EQ(file_size(name, size), 0);
    EXPECT_EQ(size, 5u);
    // 2^32 is the first size that does not fit uint32_t; it must be reported with a code, not wrap
    // to 0.
    ASSERT_TRUE(os::file(name, os::open_mode::update).resize(uint64_t{1} << 32));
    EXPECT_EQ(file_size(name, size), -2);
    ASSERT_EQ(file_save(name, {}), 0);
    // An empty file loads as no value, so callers cannot tell it from a missing one by the result.
    EXPECT_FALSE(file_load(name));
}

TEST(files, a_locked_file_is_not_cut_by_a_waiting_save) {
    const temp_dir scratch;
    const std::string name = scratch / "file";
    test::write_file(name, "old");
    // Two separate opens of one file, so that their locks conflict even within one process.
    os::file holder(name, os::open_mode::update);
    os::file other(name, os::open_mode::update);
    ASSERT_EQ(flock(holder, flock_exclusive), 0);
    EXPECT_EQ(flock(other, flock_shared | flock_no_wait), -1);
    EXPECT_EQ(flock(other, 3), -1);

    jthread saver = jthread_create([&] { file_save(name, bytes_of("newer"), file_locking::exclusive); });
    // This wait is meant to run out. A save that truncated on opening, before it had the lock,
    // would show up as a size other than 3.
    EXPECT_FALSE(test::wait_until([&] { return holder.size() != 3u; }, std::chrono::milliseconds(50)));
    ASSERT_EQ(flock(holder, flock_unlock), 0);
    saver.join();
    EXPECT_EQ(test::read_file(name), "newer");
}

TEST(wav, gaps_become_whole_frames_of_silence) {
    const temp_dir scratch;
    EXPECT_FALSE(wav_open(scratch / "a.wav", {3, 44100, 16}));
    const auto wav = wav_open(scratch / "a.wav", {2, 44100, 16});
    // Six bytes are not a multiple of the four-byte stereo frame. This write and the next leave
    // nothing behind, as the contents checked at the end show.
    EXPECT_EQ(wav_write(*wav, bytes_of("sixsix"), 0), -1);
    EXPECT_EQ(wav_write(*wav, bytes_of("LLRR"), 60'000), -2);
    EXPECT_EQ(wav_write(*wav, bytes_of("LLRR"), 3), 0);
    EXPECT_EQ(wav_close(*wav), 0);
    // Past the 44-byte header, 484 zero bytes are 121 whole frames, so left and right do not swap
    // places.
    EXPECT_EQ(test::read_file(scratch / "a.wav").substr(44), std::string(484, '\0') + "LLRR");
}

TEST(dumps, need_both_variables) {
    const temp_dir scratch;
    const test::scoped_environment directory("wave_log", scratch / "");
    EXPECT_FALSE(wav_log_open("lib.mixer", "line", 7, {1, 16000, 16}));

    // The variable holds a comma-separated list, and a module must be in it to get a dump.
    const test::scoped_environment modules("wave_log_module", "x,lib.mixer");
    EXPECT_FALSE(wav_log_open("lib.other", "line", 7, {1, 16000, 16}));
    EXPECT_TRUE(wav_log_open("lib.mixer", "line", 7, {1, 16000, 16}));
    const std::string name = file_log_name_prepare("wave_log", "wave_log_module", "lib.mixer", "in", 7, "pcm").value();
    EXPECT_THAT(name, testing::AllOf(testing::StartsWith(scratch / "lib.mixer-in-20"), testing::EndsWith("-7-1.pcm")));
}

}  // namespace
}  // namespace jme
