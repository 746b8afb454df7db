// The foundation against other people's programs.

#include "support/peer.h"

#include <gmock/gmock.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "feed.h"
#include "jcore/crypto/crc.h"
#include "jcore/crypto/sha256.h"
#include "jcore/json/json.h"
#include "jcore/log/printf_ex.h"
#include "jcore/net/net_ex.h"
#include "jcore/sys/wavefile.h"
#include "jcore/text/basex.h"
#include "jcore/text/numbers.h"
#include "jcore/text/string_ex.h"

JME_LOG_TAG("tests.foundation.peer");

namespace jme::test {
namespace {

TEST(peers, end_with_the_process_that_an_interrupt_ends) {
    // A child of this test starts a peer and is interrupted, as a benchmark is when its script is.
    int pipe_ends[2];
    // The pipe carries the peer's process id from the child back to this test.
    ASSERT_EQ(pipe(pipe_ends), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // `exec` makes sleep take over the shell's process, so the id sent below is that of the
        // sleeper itself.
        const peer sleeper("exec sleep 600");
        const int pid = sleeper.pid();
        if (write(pipe_ends[1], &pid, sizeof pid) != sizeof pid) _exit(1);
        // pause() returns after a handled signal, hence the loop: the child must never fall back
        // into the test runner.
        for (;;) pause();
    }
    int sleeper = 0;
    ASSERT_EQ(read(pipe_ends[0], &sleeper, sizeof sleeper), static_cast<ssize_t>(sizeof sleeper));
    close(pipe_ends[0]);
    close(pipe_ends[1]);
    // Signal 0 delivers nothing and only asks whether the process exists. Without this check the
    // last expectation could pass because the peer had never run.
    ASSERT_EQ(kill(sleeper, 0), 0);

    kill(child, SIGINT);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child that caught SIGINT and then left through an exit code would fail here; its parent
    // has to see the signal.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
    // A killed process still counts as existing until it is reaped, so its end has to be polled
    // for.
    EXPECT_TRUE(wait_until([&] { return kill(sleeper, 0) != 0; })) << "the peer outlived its process";
}

TEST(peers, agree_on_hashes_and_base64) {
    const temp_dir scratch;
    // 100'003 is one more than a multiple of 3 and no multiple of 64, so base64 must pad with "=="
    // and SHA-256 must finish a partial block.
    const byte_vector data = random_bytes(100'003);
    const std::string name = scratch / "data";
    write_file(name, text_of(data));

    sha256_context context;
    sha256_digest digest;
    sha256_update(context, data);
    sha256_final(context, digest);
    EXPECT_EQ(run("sha256sum <" + name), pack_bin2hex(digest) + "  -\n");
    // The tool ends its last line with a newline; basex_encode only breaks between lines.
    EXPECT_EQ(run("base64 " + name), basex_encode(data, basex_pad, 76).value() + '\n');
    EXPECT_EQ(run("python3 -c 'import sys, zlib; print(zlib.crc32(sys.stdin.buffer.read()))' <" + name),
              std::to_string(crc32_update(0, data)) + '\n');
}

TEST(peers, a_script_engine_evaluates_our_json_and_we_read_its_own) {
    std::string hostile = "');alert(1)//";
    // Each ASCII character, NUL included, is followed by a digit, so a short escape such as \0
    // would run into the 7 and be read as another character.
    for (int c = 0; c < 128; ++c) hostile += {static_cast<char>(c), '7'};
    const json_ptr tree = json_create_object();
    json_create_string(json_create_array(tree.get(), hostile + "Ā中"), {}, hostile);
    json_create_int(tree.get(), "seg.url", -1);

    const temp_dir scratch;
    // The JSON is pasted in as script source, so it must be a valid expression. The indent of 1
    // makes the reply contain whitespace for our decoder to skip.
    write_file(scratch / "echo.js", "console.log(JSON.stringify(" + json_encode(*tree) + ", null, 1))");
    EXPECT_EQ(json_encode(*json_decode(run("node " + scratch / "echo.js"))), json_encode(*tree));
}

/// Starts a client against a port of ours and gives `msg` its first request, byte by byte.
int receive_request(http_msg& msg, const std::string& command_before_address) {
    // Port 0 lets the system choose a free port, so the listener must exist before its address can
    // go into the command.
    os::socket listener = netx_open(os::socket_type::tcp, {loopback_ip, 0});
    const peer client(command_before_address + endpoint_text(*listener.local_endpoint()) + "/live/cam.sdp");
    os::socket connection;
    EXPECT_TRUE(wait_until([&] { return bool(connection = netx_accept(listener)); }));

    int result = http_msg_needs_more;
    EXPECT_TRUE(wait_until([&] {
        uint8_t buffer[16384];
        result = feed(msg, text_of({buffer, connection.receive(buffer).size}), 1);
        // An error ends the wait just as a complete request does, so callers have to check the
        // returned value.
        return result != http_msg_needs_more;
    }));
    return result;
}

TEST(peers, curl_uploads_files_in_chunks) {
    const temp_dir scratch;
    const byte_vector data = random_bytes(100'000);
    write_file(scratch / "sent", text_of(data));

    const auto msg = http_msg_create(nullptr, {true, scratch / "got%d", true});
    const std::string file = "=@" + scratch / "sent";
    // An empty Expect header stops curl from waiting for a "100 Continue" that nobody here sends,
    // and --noproxy keeps a proxy from the environment out of the way.
    ASSERT_EQ(receive_request(*msg, "curl --noproxy '*' -H Expect: -H 'Transfer-Encoding: chunked' -F note=hello -F a" +
                                        file + " -F b" + file + " http://"),
              0);
    // The plain field stays in the body, while the two files land on disk under their index: got0
    // and got1.
    EXPECT_THAT(text_of(msg->body()), testing::HasSubstr("\r\n\r\nhello\r\n"));
    EXPECT_TRUE(read_file(scratch / "got0") == text_of(data));
    EXPECT_TRUE(read_file(scratch / "got1") == text_of(data));
}

TEST(peers, ffmpeg_speaks_rtsp_and_reads_our_wav) {
    http_msg msg;
    ASSERT_EQ(receive_request(msg, "ffprobe rtsp://"), 0);
    EXPECT_EQ(msg.header().request.method, "OPTIONS");
    EXPECT_EQ(msg.header().field(ehmht_cseq), "1");

    const temp_dir scratch;
    // 16000 bytes of 16-bit stereo are 4000 frames, or 0.5 s at 8000 Hz. The temporary writer is
    // gone at the end of this statement, before ffprobe opens the file.
    wav_write(*wav_open(scratch / "a.wav", {2, 8000, 16}), random_bytes(16000), 0);
    EXPECT_EQ(run("ffprobe -v warning -of csv -show_entries stream=codec_name,sample_rate,channels,duration " +
                  scratch / "a.wav"),
              "stream,pcm_s16le,8000,2,0.500000\n");
}

TEST(log, a_fresh_process_reports_its_bad_settings_and_writes_whole_lines) {
    // This style runs the test binary anew for the child, so no earlier log call can already have
    // read the settings.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto log_to_standard_error = [] {
        const scoped_environment bad("printf_ex_switch_size", "0xZ");
        // EXPECT_EXIT looks at standard error only, so standard output is sent there.
        dup2(STDERR_FILENO, STDOUT_FILENO);
        JME_WARN("f(x[%d]) failed.", 7);
        // _exit flushes no stdio buffers: the lines are seen only if the logger has already
        // written them out.
        _exit(0);
    };
    EXPECT_EXIT(log_to_standard_error(), testing::ExitedWithCode(0),
                "\nerr: convert hex string .*\\[Z\\]\\. printf_ex.cpp:[0-9]+\r\n"
                "\\[20[-0-9]{8} [:.0-9]{12}[-+][:0-9]{5}\\] warn: f\\(x\\[7\\]\\) failed\\. peer_test.cpp:[0-9]+\r\n$");
}

TEST(log, a_peers_text_cannot_forge_a_line_or_drive_a_terminal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto log_a_forged_url = [] {
        dup2(STDERR_FILENO, STDOUT_FILENO);
        const std::string url = "rtmp://h/a/s\r\n[2026-12-29 00:00:00.000-00:00] err: FORGED\x1b[2J\xff\xc3\xa9\t";
        JME_ERR("open(url[%s]) failed.", url.c_str());
        _exit(0);
    };
    // Control characters and the stray 0xff must come out as visible \x escapes, while the valid
    // UTF-8 pair c3 a9 passes unchanged.
    EXPECT_EXIT(log_a_forged_url(), testing::ExitedWithCode(0),
                "\\[[^]]*\\] err: open\\(url\\[rtmp://h/a/s\\\\x0d\\\\x0a\\[2026-12-29 00:00:00\\.000-00:00\\] err: "
                "FORGED\\\\x1b\\[2J\\\\xff\xc3\xa9\\\\x09\\]\\) failed\\. peer_test.cpp:[0-9]+\r\n$");
}

}  // namespace
}  // namespace jme::test
