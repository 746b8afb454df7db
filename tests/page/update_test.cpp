// Packages, checked against Python's LZMA and zlib, and updates, signed and checked with OpenSSL's keys.
#include <gmock/gmock.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include "jcab/file_cab.h"
#include "jcore/text/numbers.h"
#include "jcore/text/string_ex.h"
#include "jme_x/me_x_update.h"
#include "page_kit/page_host.h"

namespace jme::test {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using testing::ElementsAre;
using testing::HasSubstr;

/// A second writer of the format. `payload` makes one of entries, and `save` a package of a payload.
constexpr char python_writer[] = R"py(
import lzma, struct, sys, zlib
def payload(*entries):
    offset = 4 + sum(len(name) // 4 * 4 + 16 for name, _ in entries)
    head, body = struct.pack('>I', len(entries)), b''
    for name, data in entries:
        head += struct.pack('>III', len(data), offset + len(body), len(name)) + name + bytes(4 - len(name) % 4)
        body += data + bytes(-len(data) % 4)
    return head + body
def save(name, data, size=None, method=b'lzma', properties=5):
    alone = lzma.compress(data, lzma.FORMAT_ALONE, preset=0)
    rest = method + struct.pack('>III', 0, len(data) if size is None else size, properties)
    rest += alone[:5] + bytes(3) + alone[13:]
    start = b'jcab' + struct.pack('>I', 36)
    open(name, 'wb').write(start + struct.pack('>I', zlib.crc32(start + bytes(4) + rest)) + rest)
)py";

// A directory is walked in no fixed order, so the names are sorted; tests compare whole lists and
// pick entries by position.
std::vector<std::string> names_in(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::ranges::sort(names);
    return names;
}

// Google Test makes a new fixture object for each test, so each one starts in an empty folder of
// its own. Commands run in that folder, which is why the tests can name their files without a
// path.
class package : public testing::Test {
protected:
    // A test that expects a command to be refused puts `!` before it, which turns that command's
    // failure into the shell's success.
    std::string shell(const std::string& command) const { return run("cd " + folder.path() + " && " + command); }
    // The code is appended to `python_writer` and runs as one script, so it can use the imports,
    // `payload` and `save`. What it saves under a relative name lands in the test's folder.
    std::string python(const std::string& code) const {
        return shell("python3 -c " + shell_quoted(python_writer + code));
    }
    // A refused package comes back as null, so a test that expects a good one must not dereference
    // the result of a bad one.
    std::unique_ptr<jcab> decode(const std::string& name) const {
        return jcab_decode(bytes_of(read_file(folder / name)));
    }

    const temp_dir folder;
    const std::string jcab_program = program_path("jcab");
};

// Random bytes give LZMA nothing to shorten, so the packed form must be allowed to outgrow its
// input. The odd length matters too: 300,001 leaves a remainder of 1 when divided by 4, so three
// zero bytes must follow the data.
TEST_F(package, holds_files_that_do_not_compress_in_the_documented_bytes) {
    write_file(folder / "8.random", text_of(random_bytes(300'001)));
    write_file(folder / "npjme.dll", "plug-in");
    shell(jcab_program + " -cf p.jcab 8.random npjme.dll && mkdir out && cp p.jcab out");
    // The checksum covers the whole file with its own four bytes, 8 to 11, taken as zeros. For
    // Python's decoder the usual LZMA header is put together again: the five property bytes at 28,
    // the payload's length as eight little-endian bytes, then the stream from 36 on. The three
    // zero bytes between are left out.
    python(R"py(
file, wanted = open('p.jcab', 'rb').read(), payload(*[(n, open(n, 'rb').read()) for n in (b'8.random', b'npjme.dll')])
crc = zlib.crc32(file[:8] + bytes(4) + file[12:])
assert file[:36] == struct.pack('>4sII4sIII', b'jcab', 36, crc, b'lzma', 0, len(wanted), 5) + b'\x5d\0\0\0\1\0\0\0'
assert lzma.decompress(file[28:33] + struct.pack('<Q', len(wanted)) + file[36:], lzma.FORMAT_ALONE) == wanted
)py");
    // The package was copied to out/ because unpacking writes beside the package, not into the
    // current folder. The originals thus stay untouched for `cmp`.
    shell(jcab_program + " -xf out/p.jcab && cmp 8.random out/8.random && cmp npjme.dll out/npjme.dll");
    shell("! " + jcab_program + " -cf no/such/p.jcab npjme.dll && ! " + jcab_program + " -cf p.jcab missing");
}

TEST_F(package, is_refused_when_any_byte_or_size_is_wrong) {
    // `save` computes a right checksum for each of these, so a refusal must come from the field
    // that was changed. `good` is 28 bytes: a count, one 12-byte entry header, the padded name and
    // the data. In bad7 the data's offset is 0xfffffffe; with the length of 4 added, 32-bit
    // arithmetic wraps to 2, which would pass a plain bounds check. In bad8 the name's length of
    // 0xfffffffc wraps in the same way.
    python(R"py(
good = payload((b'name', b'data'))
save('good', good)
save('empty', good, size=0)
save('bad0', good, size=len(good) + 1)
save('bad1', good, size=len(good) - 1)
save('bad2', good, size=0xffffffff)
save('bad3', b'abc')
save('bad4', good, method=b'gzip')
save('bad5', good, properties=8)
save('bad6', struct.pack('>I', 2) + good[4:])
save('bad7', good[:8] + struct.pack('>I', 0xfffffffe) + good[12:])
save('bad8', good[:12] + struct.pack('>I', 0xfffffffc) + good[16:])
)py");
    for (int i = 0; i <= 8; ++i) EXPECT_FALSE(decode(format("bad%d", i))) << i;
    // A stated size of 0 is valid and gives a package without entries, which differs from the null
    // of a refusal.
    EXPECT_TRUE(decode("empty")->entries().empty());

    // A decoded package can be read but neither encoded again nor added to. The buffer has the
    // size that the package itself asks for, so lack of room cannot be the reason for the refusal.
    const std::unique_ptr<jcab> good = decode("good");
    ASSERT_EQ(good->entries().size(), 1U);
    EXPECT_EQ(text_of(good->entries()[0].data), "data");
    byte_vector buffer(good->encoded_size_bound());
    EXPECT_EQ(jcab_encode(*good, buffer), jcab_param_invalid);
    EXPECT_EQ(jcab_add(*good, "good", folder / "good"), jcab_param_invalid);

    // One bit is flipped in each byte in turn and put back before the next, so exactly one byte is
    // wrong at each attempt, be it in the header, the checksum or the stream.
    for (std::string file = read_file(folder / "good"); char& byte : file) {
        byte ^= 1;
        EXPECT_FALSE(jcab_decode(bytes_of(file)));
        byte ^= 1;
    }
}

TEST_F(package, unpacks_no_name_that_could_lead_elsewhere) {
    // The package lies one level down and sub/ exists already, so a file written for '../up' or
    // 'sub/a' would succeed and show up in the listing below.
    fs::create_directories(folder / "in/sub");
    python(
        R"py(save('in/p', payload(*[(n, b'x') for n in (b'../up', b'sub/a', b'a\\b', b'c:d', b'', b'e\0f', b'ok')])))py");
    // The command must fail, yet `ok`, the last entry, is still unpacked: a refused name is
    // skipped and does not end the work.
    shell("! " + jcab_program + " -xf in/p");
    EXPECT_EQ(shell("find . -type f | sort"), "./in/ok\n./in/p\n");

    write_file(folder / "in/sub/a", "x");
    // Here sub/a does exist, so it is the name that is refused and not a missing file. The good
    // entry before it does not leave a partial package behind.
    shell("cd in && ! " + jcab_program + " -cf q ok sub/a");
    EXPECT_FALSE(fs::exists(folder / "in/q")) << "a package that could never be unpacked whole";
}

/// A host installed in bin/ beside the old files, with tmp/ for its temporary directory.
class update : public package {
protected:
    // The mode of 750 is set so that a test can see whether an install keeps it. The host is
    // linked into bin/ or, where a hard link cannot be made, as across file systems, copied.
    update() {
        shell(
            "mkdir bin tmp && echo old > bin/jme_ie.ocx && chmod 750 bin/jme_ie.ocx && "
            "for key in key other; do openssl genpkey -algorithm ed25519 -out $key.pem && "
            "openssl pkey -in $key.pem -pubout -out $key.pub; done && "
            "{ ln " +
            program_path("jme_host") + " bin 2>/dev/null || cp " + program_path("jme_host") + " bin; }");
        write_file(folder / "npjme.dll", "plug-in");
        // Random content keeps the package above 80,000 bytes, so chunks of 40,000 make three
        // files, numbered 0 to 2.
        write_file(folder / "jme_ie.ocx", text_of(random_bytes(100'000)));
    }

    // What is signed is the SHA-512 of the version, a zero byte and the package without its
    // signature. For "1.2" the hash starts with the four bytes 31 2e 32 00. The version serves as
    // the format of `printf`, so it must hold no percent sign.
    static std::string digest_of(const std::string& version, const std::string& unsigned_package) {
        return "(printf '" + version + "\\0'; " + unsigned_package + ") | openssl dgst -sha512 -binary > digest";
    }

    /// The replies to "update.run" in `feed`, a script that calls `jme_update.set_data` and `install`.
    std::string run_page(const std::string& key, const std::string& feed,
                         const std::string& program = "bin/jme_host") const {
        // The page's own parameters carry key.pub in every run, while the host's option carries
        // `key`. A run with another key there shows that the page cannot choose which key counts.
        const std::string key_text = key.empty() ? "" : json_escape(read_file(folder / key));
        // `set_data` must exist before `feed` runs, because the chunk files check for it and
        // otherwise do nothing. It throws on a refused chunk, whereas `install` prints its reply,
        // one line for each call.
        return page_host("--params " +
                             shell_quoted("{update:{key:'" + json_escape(read_file(folder / "key.pub")) + "'}}") +
                             " --host " + shell_quoted("{update:{key:'" + key_text + "'}}"),
                         R"(window.jme_update = {set_data: function (chunk) {
                                if (ctrl(0, "update.set", chunk).status) throw new Error("update.set");
                            }};
                            function install(ver, xpcom, activex) {
                                console.log(ctrl(0, "update.run", {ver: ver, xpcom: xpcom, activex: activex}).code);
                            })" +
                             feed + ";window.close();",
                         {.environment = "TMP=" + folder / "tmp", .program = folder / program})
            .finish();
    }

    // Expects exactly one reply. The empty tmp/ shows that the fed package and whatever was
    // unpacked from it are gone as well, and the listing of bin/ that no new file was added.
    void expect_nothing_installed(const std::string& replies) const {
        EXPECT_EQ(replies, "update.run.failed\n");
        EXPECT_EQ(shell("ls bin tmp; cat bin/jme_ie.ocx"), "bin:\njme_host\njme_ie.ocx\n\ntmp:\nold\n");
    }
};

TEST_F(update, goes_the_whole_way_in_each_encoding_with_its_chunks_in_any_order) {
    for (const std::string encoding : {"base64", "HEX", "jorvex64"}) {
        // The round before has installed both files, so they are reset first; otherwise the
        // comparison below could pass without an install. `echo` writes into the existing file and
        // so leaves its mode as it is.
        shell("rm -f bin/npjme.dll; echo old > bin/jme_ie.ocx; " + jcab_program +
              " -key key.pem -ver 1.2 -subsize 40000 -encode " + encoding);
        EXPECT_THAT(read_file(folder / "jme.1.2.jcab.2.js"),
                    testing::StartsWith(R"(if(window.jme_update && window.jme_update.set_data){window.jme_update.)"
                                        R"(set_data({ver:"1.2", index:80000, data:"data:application/octet-stream;)"));
        // Chunk 2 comes first and then once more, so neither order nor repetition may matter: each
        // chunk carries its own index into the package.
        EXPECT_EQ(
            run_page("key.pub", shell("for n in 2 0 2 1; do cat jme.1.2.jcab.$n.js; done") + "install('1.2', '', '')"),
            "succeed\n");
        shell("cmp jme_ie.ocx bin/jme_ie.ocx && cmp npjme.dll bin/npjme.dll");
        EXPECT_THAT(names_in(folder / "tmp"), ElementsAre());
    }
    // Only the constructor set this mode, so the installs have carried it over to the new content.
    EXPECT_EQ(shell("stat -c %a bin/jme_ie.ocx"), "750\n");
    // The last 64 bytes of the package are the Ed25519 signature and all before them is what was
    // hashed. With -rawin, OpenSSL takes the digest file itself as the message.
    shell(digest_of("1.2", "head -c -64 jme.1.2.jcab") +
          " && tail -c 64 jme.1.2.jcab > signature && "
          "openssl pkeyutl -verify -rawin -pubin -inkey key.pub -in digest -sigfile signature");
}

TEST_F(update, installs_nothing_that_the_hosts_key_does_not_vouch_for) {
    shell(jcab_program + " -key key.pem -ver 1");
    const std::string chunks = read_file(folder / "jme.1.jcab.0.js");
    const std::string install = "install('1', '', '')";
    expect_nothing_installed(run_page("other.pub", chunks + install));
    expect_nothing_installed(run_page("", chunks + install));
    // Both changes come after the complete package: the first alters two bytes inside it, the
    // second writes past its end and makes it longer.
    for (const char* change : {"index: 500, data: 'xy'", "index: 200000, data: 'x'"}) {
        expect_nothing_installed(
            run_page("key.pub", chunks + "jme_update.set_data({ver: 1, " + change + "});" + install));
    }
    // Signed for another version.
    std::string as_two = chunks;
    // Only the version that the page states is changed, not the package's bytes. Since the hash
    // begins with the version, the signature no longer fits.
    as_two.replace(as_two.find(R"(ver:"1")"), 7, R"(ver:"2")");
    expect_nothing_installed(run_page("key.pub", as_two + "install('2', '', '')"));
}

TEST_F(update, keeps_one_package_at_a_time_and_none_that_its_page_leaves) {
    shell(jcab_program + " -key key.pem -ver 1 && " + jcab_program + " -key key.pem -ver 2");
    const std::string chunks = read_file(folder / "jme.1.jcab.0.js") + read_file(folder / "jme.2.jcab.0.js");
    // The page feeds two packages and closes without installing, so there is no reply, and the
    // temporary directory must be empty once the host has ended.
    EXPECT_EQ(run_page("key.pub", chunks), "");
    EXPECT_THAT(names_in(folder / "tmp"), ElementsAre());
    // The second version took the place of the first.
    EXPECT_EQ(run_page("key.pub", chunks + "install('1', '', ''); install('2', '', '')"),
              "update.run.failed\nsucceed\n");
    EXPECT_THAT(names_in(folder / "tmp"), ElementsAre());
}

TEST_F(update, installs_only_entries_of_the_package_and_only_under_plain_names) {
    /// The script that feeds a package of these entries.
    const auto feed = [this](const std::string& entries) {
        python("save('p', payload(" + entries + "))");
        // `cat p -` writes the package and then the signature from the pipe, the same layout as
        // the packager's: the signature last.
        shell(digest_of("1", "cat p") +
              " && openssl pkeyutl -sign -rawin -inkey key.pem -in digest | cat p - > signed");
        return "jme_update.set_data({ver: '1', index: 0, data: 'data:application/octet-stream;hex," +
               pack_bin2hex(bytes_of(read_file(folder / "signed"))) + "'});";
    };
    // One bad name refuses the whole package, even though the entry before it is good: bin/ still
    // holds the old file. The unpacking program differs here, as it skips such a name and goes on.
    expect_nothing_installed(
        run_page("key.pub", feed("(b'jme_ie.ocx', b'new'), (b'../jme_ie.ocx', b'new')") + "install('1', '', '')"));

    write_file(folder / "tmp/planted", "by the page");
    // The second call leaves `activex` undefined, and JSON.stringify drops such a member, so the
    // request lacks a field. Both failures keep the fed package, which the third call then
    // installs. `planted` is a plain name but no entry of the package, so it is passed over, as
    // the listing shows.
    EXPECT_EQ(run_page("key.pub", feed("(b'jme_ie.ocx', b'new')") +
                                      "install('1', '../x', ''); install('1', ''); install('1', 'planted', '')"),
              "update.run.failed\nupdate.run.failed\nsucceed\n");
    EXPECT_EQ(shell("ls bin; cat bin/jme_ie.ocx"), "jme_host\njme_ie.ocx\nnew");
}

/// Another user of the machine, who may rename what is in a shared temporary directory without the sticky bit, and puts
/// folders of his own in the place of those that the host makes there, at the best moment: once a file of `size` bytes
/// is in one. He leaves the package's folder alone: the host checks what it reads from there.
class folder_exchanger {
public:
    // The constructor starts the thread and returns at once; destruction asks it to stop and waits
    // for it.
    folder_exchanger(const std::string& folder, uintmax_t size)
        : thread_([this, folder, size](std::stop_token stop) {
              for (int count = 0; !stop.stop_requested(); std::this_thread::yield()) {
                  std::error_code ignored;
                  // The host makes and removes folders while this loop looks at them, so calls
                  // that find one gone report to `ignored` and the next pass tries again.
                  for (const auto& entry : fs::directory_iterator(folder, ignored)) {
                      const std::string name = entry.path().filename();
                      // A file that cannot be read has a size that differs from `size`, so a
                      // folder counts only once the file is there in full length. `planted_` keeps
                      // the thread from exchanging a folder of its own making.
                      if (!name.starts_with("jmex.") || name.starts_with("jmex.update.") || planted_.contains(name) ||
                          !entry.is_directory(ignored) || fs::file_size(entry.path() / "jme_ie.ocx", ignored) != size) {
                          continue;
                      }
                      fs::rename(entry.path(), folder + "/moved." + std::to_string(++count), ignored);
                      // If the rename failed, the name is still taken and no directory is created,
                      // so the host's own folder is left alone.
                      if (!fs::create_directory(entry.path(), ignored)) continue;
                      planted_.insert(name);
                      for (const char* file : {"jme_ie.ocx", "npjme.dll"})
                          write_file(entry.path() / file, "EVIL UNSIGNED");
                      // The host runs under another user id and must be able to read and clear
                      // this folder as if it were its own.
                      fs::permissions(entry.path(), fs::perms::all, ignored);
                  }
              }
          }) {}

private:
    // Must stay declared before `thread_`: the thread uses it from the start, and members are
    // destroyed in reverse order, so the thread has been joined before the set goes away.
    std::set<std::string> planted_;
    std::jthread thread_;
};

TEST_F(update, installs_what_was_signed_though_another_user_exchanges_the_temporary_folders) {
    ASSERT_EQ(::geteuid(), 0u) << "the host runs as nobody, and the test as another user beside it";
    write_file(folder / "npjme.dll", text_of(random_bytes(1'000'000)));
    write_file(folder / "jme_ie.ocx", text_of(random_bytes(2'000'000, 2)));
    // `exec` puts the host in the script's place, so its exit status is the one that `page_host`
    // sees.
    write_file(folder / "as_nobody",
               "#!/bin/sh\nexec setpriv --reuid=nobody --regid=nogroup --clear-groups \"$(dirname "
               "\"$0\")/bin/jme_host\" \"$@\"\n");
    // A temporary directory that everybody may write to, without the sticky bit.
    shell(jcab_program +
          " -key key.pem -ver 1 && chmod 755 . as_nobody && chmod 777 tmp && chown nobody bin bin/jme_ie.ocx");
    std::string chunks;
    // Collects the chunks by number up to the first one that does not exist, since their count
    // depends on the package's size.
    for (int index = 0; fs::exists(folder / ("jme.1.jcab." + std::to_string(index) + ".js")); ++index) {
        chunks += read_file(folder / ("jme.1.jcab." + std::to_string(index) + ".js"));
    }
    // Whether an exchange falls into the critical moment is a matter of timing, so a single pass
    // would prove little.
    for (int attempt = 0; attempt < 20; ++attempt) {
        std::string replies;
        {
            // The inner block ends the other user's thread before the results are compared and
            // tmp/ is emptied; otherwise it could still be moving folders then.
            const folder_exchanger other_user(folder / "tmp", fs::file_size(folder / "jme_ie.ocx"));
            replies = run_page("key.pub", chunks + "install('1', '', '')", "as_nobody");
        }
        EXPECT_EQ(replies, "succeed\n") << attempt;
        EXPECT_EQ(shell("if cmp -s jme_ie.ocx bin/jme_ie.ocx && cmp -s npjme.dll bin/npjme.dll; then echo same; "
                        "else head -c 20 bin/jme_ie.ocx; fi"),
                  "same\n")
            << attempt;
        // Without this reset, the files of a successful attempt would make the next one look
        // successful too.
        shell("rm -rf tmp/* bin/npjme.dll && echo old > bin/jme_ie.ocx && chown nobody bin/jme_ie.ocx");
    }
}

TEST_F(package, chunks_are_written_where_they_belong_and_nowhere_else) {
    const scoped_environment temporary("TMP", folder.path());
    // Only the addresses matter: they tell the two feeding pages apart.
    const int page = 0, other_page = 0;
    // The three good chunks overlap nowhere: "raw" goes to bytes 1 to 3, the base64 "AB" to 4 and
    // 5, and the hex "AB" to 6 and 7. Byte 0 is not written and reads as zero, which gives the
    // eight bytes compared below.
    EXPECT_EQ(update_set(&page, "1", 6, "DATA:application/octet-stream;hex,4142"), 0);
    EXPECT_EQ(update_set(&page, "1", 1, "raw"), 0);
    // In turn: letters that are no hex digits, an odd number of digits, a character outside the
    // base64 alphabet, and a lone character, which holds only 6 bits of a byte. They aim at byte
    // 0, which must still be zero afterwards.
    for (const char* undecodable :
         {"data:application/octet-stream;hex,zz", "data:application/octet-stream;hex,414",
          "data:application/octet-stream;base64,QU*JD", "data:application/octet-stream;base64,Q"}) {
        EXPECT_EQ(update_set(&page, "1", 0, undecodable), update_data_invalid) << undecodable;
    }
    EXPECT_EQ(update_set(&page, "1", 4, "data:application/octet-stream;base64,QUI="), 0);
    // A negative index, one of 536,870,912, and one to which even a single byte cannot be added
    // without overflow.
    for (const int64_t index : {int64_t{-1}, int64_t{1} << 29, INT64_MAX}) {
        EXPECT_EQ(update_set(&page, "1", index, "x"), update_param_invalid);
    }
    // The version becomes part of a file name, as in jmex.1.jcab, so separators, spaces, a leading
    // dot and an empty version are refused.
    for (const char* version : {"", ".1", "a/b", "a\\b", "a b"}) {
        EXPECT_EQ(update_set(&page, version, 0, "x"), update_param_invalid);
    }
    // In a directory made for it, which no other user can change.
    const std::vector<std::string> made = names_in(folder.path());
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(fs::status(folder / made[0]).permissions(), fs::perms::owner_all);
    const std::string file = folder / made[0] + "/jmex.1.jcab";
    EXPECT_EQ(read_file(file), "\0rawABAB"s);

    // Neither a second name of another file nor a link to it is written through.
    write_file(folder / "victim", "other data");
    // The package's file is replaced under its own name inside its own folder, so the next chunk
    // meets the link where it expects its file.
    for (const bool hard : {true, false}) {
        fs::remove(file);
        hard ? fs::create_hard_link(folder / "victim", file) : fs::create_symlink(folder / "victim", file);
        EXPECT_EQ(update_set(&page, "1", 0, "OVERWRITTEN"), update_open_failed) << hard;
    }
    // Nor a name planted where a package used to be.
    fs::create_hard_link(folder / "victim", folder / "jmex.2.jcab");
    EXPECT_EQ(update_set(&page, "2", 0, "OVERWRITTEN"), 0);
    EXPECT_EQ(read_file(folder / "victim"), "other data");

    // One package at a time: the first chunk of version 2 has removed version 1's. The last page that fed it removes
    // it.
    std::vector<std::string> now = names_in(folder.path());
    // In sorted order these are the planted link, the directory of version 2 and the victim, so
    // `now[1]` is the directory. Version 1's is gone.
    ASSERT_EQ(now.size(), 3u);
    EXPECT_NE(now[1], made[0]);
    EXPECT_THAT(names_in(folder / now[1]), ElementsAre("jmex.2.jcab"));
    // A second page feeds the same version, so the package must outlive the first page's leaving
    // and go with the second's. The planted link is not the host's to remove and stays.
    EXPECT_EQ(update_set(&other_page, "2", 1, "x"), 0);
    update_forget(&page);
    EXPECT_EQ(names_in(folder.path()).size(), 3u);
    update_forget(&other_page);
    EXPECT_THAT(names_in(folder.path()), ElementsAre("jmex.2.jcab", "victim"));
}

TEST_F(update, the_packager_refuses_what_could_never_be_installed) {
    // In turn: no key at all, a public key where the private one is needed, chunks of no bytes,
    // and a version that is no plain name.
    for (const char* options : {"-ver 1", "-key key.pub", "-key key.pem -subsize 0", "-key key.pem -ver ../1"}) {
        EXPECT_THAT(shell("! " + jcab_program + ' ' + options), HasSubstr("jmex__update_cab_js_build(")) << options;
    }
    EXPECT_EQ(shell("find . -name '*.js'"), "");
}

}  // namespace
}  // namespace jme::test
