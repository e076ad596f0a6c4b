// Project archives: what an export packs and refuses, every check of an
// import over archives written byte by byte, the publishing states, and
// interoperability with zip and unzip.

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <csignal>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>
#include <zip.h>

#include "net/archive/project_archive.h"
#include "net/routes/archive_routes.h"
#include "net/security.h"
#include "support/common_child_process.h"
#include "support/common_temp_dir.h"
#include "support/core_show_media.h"
#include "support/net_zip_builder.h"

namespace tavrosen::net {
namespace {

namespace fs = std::filesystem;
namespace pa = project_archive;
using test::ZipEntry;

// A project that imports accept, used wherever the project itself is not under test. The schema
// case further down shows that valid JSON with other keys is refused.
const std::string kProjectJson = R"({"name":"Show","items":[{"uuid":"a","type":"audio","name":"A"}]})";
// 64 lower-case hexadecimal digits, the form an unfinished upload's or export's name carries. The
// export test changes the length and the case of the digits to get names that must not match.
const std::string kHex64 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Tests pass paths in folders that do not exist yet and rely on the helper to create them.
void write_file(const fs::path& path, std::string_view content) {
    test::write_text_file(path, std::string(content));
}

using test::folder_snapshot;
using test::staging_leftovers;

// The status a client is answered for the outcome, as the routes give it.
std::int32_t status_of(const pa::OperationResult& result) { return archive_status(result.outcome); }

// What the archive's directory declares for an entry, not what its data turns out to be when
// unpacked.
struct ArchiveEntry {
    std::string name;
    std::uint16_t method;
    std::uint64_t size;
    std::uint64_t compressed;
};

// Keeps the order of the archive's directory, so the first element shows what was packed first. It
// throws on failure, as a fatal assertion is not possible in a function that returns a value.
std::vector<ArchiveEntry> read_entries(const fs::path& archive) {
    int code = 0;
    zip_t* za = zip_open(archive.c_str(), ZIP_RDONLY, &code);
    if (za == nullptr) throw std::runtime_error("cannot open " + archive.string());
    std::vector<ArchiveEntry> out;
    for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
        zip_stat_t st;
        // The raw flag gives the name's bytes as stored. Without it libzip may convert the name to
        // UTF-8 first, and the comparison would no longer be about the bytes written.
        zip_stat_index(za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW, &st);
        // The name is copied into a string here, since libzip's pointer does not outlive the
        // handle closed below.
        out.push_back({st.name, st.comp_method, st.size, st.comp_size});
    }
    // Closes the handle without writing anything back to the archive under test.
    zip_discard(za);
    return out;
}

// A set hides duplicate names, so a caller that cares about them must also compare the number of
// entries.
std::set<std::string> names_of(const std::vector<ArchiveEntry>& entries) {
    std::set<std::string> out;
    for (const auto& e : entries) out.insert(e.name);
    return out;
}

// Parts of at most 200 bytes joined by '/', exactly n bytes in all.
std::string name_of_length(std::size_t n) {
    // Parts stay below the 255 bytes that common file systems allow for one name. For 1024 the
    // result is five parts of 200 bytes, five slashes and a last part of 19: 1000 + 5 + 19.
    std::string out;
    char letter = 'a';
    while (out.size() < n) {
        if (!out.empty()) out.push_back('/');
        const std::size_t part = std::min<std::size_t>(200, n - out.size());
        out.append(part, letter++);
    }
    return out;
}

// Data that deflate cannot shrink, so the archive's size follows the input's. The same seed gives
// the same bytes in each run.
std::string noise(std::size_t n, std::uint32_t seed = 1) {
    return test::incompressible_bytes(n, seed);
}

test::ChildRun run_tool(std::vector<std::string> argv, const fs::path& cwd = {}) {
    test::ChildSpec spec;
    if (!cwd.empty()) {
        // The shell takes the folder as $0 and the tool with its arguments as "$@", so spaces or
        // quotes in them need no escaping. With exec the tool replaces the shell and its exit code
        // is the one reported.
        spec.argv = {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", cwd.string()};
        spec.argv.insert(spec.argv.end(), argv.begin(), argv.end());
    } else {
        spec.argv = std::move(argv);
    }
    return test::run_child(spec, std::chrono::seconds(60));
}

// ------------------------------------------------------------------ names

TEST(ArchiveEntryNames, NormalisedOrRefused) {
    // An empty expectation means the name is refused. Backslashes count as separators before the
    // parts are judged, which is why "a\..\x" is refused although it has no slash. A colon is
    // refused in any position, and the length limit is exactly 1024 bytes.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"media/a.wav", "media/a.wav"},
        {"media\\sub\\a.wav", "media/sub/a.wav"},
        {"a//b/", "a/b"},
        {"folder/", "folder"},
        {"c", "c"},
        {"", std::nullopt},
        {"/x", std::nullopt},
        {"\\x", std::nullopt},
        {"C:x", std::nullopt},
        {"z:", std::nullopt},
        {"1:x", std::nullopt},
        {"../x", std::nullopt},
        {"a/./b", std::nullopt},
        {"a\\..\\x", std::nullopt},
        {"a/b:c", std::nullopt},
        {"//", std::nullopt},
        {std::string("a\0b", 3), std::nullopt},
        {std::string(1024, 'n'), std::string(1024, 'n')},
        {std::string(1025, 'n'), std::nullopt},
    };
    for (const auto& [name, expected] : cases) {
        EXPECT_EQ(security::normalize_archive_entry_path(name), expected) << "'" << name << "'";
    }
}

TEST(ArchiveEntryNames, ContainmentComparesWholeParts) {
    EXPECT_TRUE(security::canonical_path_is_within("/tmp/x", "/tmp/x"));
    EXPECT_TRUE(security::canonical_path_is_within("/tmp/x", "/tmp/x/a/b"));
    EXPECT_TRUE(security::canonical_path_is_within("/tmp/x/", "/tmp/x/a"));
    // "/tmp/xy" begins with the text "/tmp/x" but is a different folder, so a plain comparison of
    // prefixes would accept it wrongly.
    EXPECT_FALSE(security::canonical_path_is_within("/tmp/x", "/tmp/xy"));
    EXPECT_FALSE(security::canonical_path_is_within("/tmp/x", "/tmp"));
}

// ------------------------------------------------------------------ export

class ExportTest : public ::testing::Test {
protected:
    fs::path folder() const { return tmp_ / "show"; }
    fs::path project() const { return folder() / "show.vexor"; }
    // Kept outside the exported folder, so an ordinary export does not meet its own output.
    fs::path archive() const { return tmp_ / "out" / "show.vexorpack"; }

    // The archive's folder is made here because an export does not create it: the refusal table
    // expects a 500 when it is missing.
    void SetUp() override {
        write_file(project(), kProjectJson);
        fs::create_directories(archive().parent_path());
    }
    // The optional path is one more file to leave out, and an empty path leaves out nothing extra.
    pa::OperationResult run_export(const fs::path& also = {}) {
        return pa::export_project(folder(), project(), archive(), also);
    }

    test::TempDir tmp_;
};

TEST_F(ExportTest, PacksTheProjectFirstThenEveryRegularFileExceptTheLeftOuts) {
    // Written in an order that a directory walk would likely yield before the project.
    write_file(folder() / "aaa.txt", "first by name");
    write_file(folder() / "media/a.wav", "wav");
    write_file(folder() / "media/deep/b.txt", "b");
    // Project files beside the chosen one are left out, also with another case or the legacy
    // extension, because an import demands exactly one project in the root. Those in subfolders
    // are kept.
    write_file(folder() / "other.vexor", kProjectJson);
    write_file(folder() / "Old.TAVROSEN", "{}");
    write_file(folder() / "sub/inner.vexor", kProjectJson);
    write_file(folder() / "sub/inner.tavrosen", "{}");
    // An unfinished upload or export is left out wherever it lies in the tree, here once in the
    // root and once in a subfolder.
    write_file(folder() / (".vexor-upload-" + kHex64 + ".part"), "unfinished upload");
    write_file(folder() / "media" / (".vexor-export-" + kHex64 + ".part"), "unfinished export");
    // The next three names miss the pattern by the case of the digits or by one digit too few or
    // too many, so they are the user's files and must be packed.
    std::string upper = kHex64;
    for (char& c : upper) c = static_cast<char>(std::toupper(c));
    write_file(folder() / (".vexor-upload-" + upper + ".part"), "looks alike");
    write_file(folder() / (".vexor-upload-" + kHex64.substr(1) + ".part"), "63 digits");
    write_file(folder() / (".vexor-export-" + kHex64 + "0.part"), "65 digits");
    // On this platform a backslash is an ordinary character in a file name. The archive stores it
    // as a slash, so the expected entry is "back/slash.txt".
    write_file(folder() / "back\\slash.txt", "backslash");
    fs::create_directories(folder() / "empty/nested");
    // Links are not packed, whether they lead to a file or a folder. Following the second one
    // would pack the media folder twice.
    fs::create_symlink(folder() / "media/a.wav", folder() / "link.wav");
    fs::create_symlink(folder() / "media", folder() / "linked-folder");
    // A FIFO is not a regular file, and reading it would block for want of a writer.
    ASSERT_EQ(::mkfifo((folder() / "pipe").c_str(), 0600), 0);
    // An earlier export inside the folder, given as the path to leave out,
    // and the archive now being written, also inside.
    const fs::path earlier = folder() / "exports/show.vexorpack";
    write_file(earlier, "earlier archive");
    // This name has no 64 digits, so the pattern for unfinished exports does not cover it. The
    // file must be left out because it is the archive being written.
    const fs::path inside = folder() / "exports/.vexor-export-writing.part";

    const auto result = pa::export_project(folder(), project(), inside, earlier);
    ASSERT_TRUE(result.ok()) << result.error;
    EXPECT_EQ(status_of(result), 200);
    const auto entries = read_entries(inside);
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.front().name, "show.vexor");
    const std::set<std::string> expected = {
        "show.vexor",
        "aaa.txt",
        "media/a.wav",
        "media/deep/b.txt",
        "sub/inner.vexor",
        "sub/inner.tavrosen",
        ".vexor-upload-" + upper + ".part",
        ".vexor-upload-" + kHex64.substr(1) + ".part",
        ".vexor-export-" + kHex64 + "0.part",
        "back/slash.txt",
    };
    EXPECT_EQ(names_of(entries), expected);
    // The set comparison above cannot see an entry packed twice, but the count can.
    EXPECT_EQ(entries.size(), expected.size()) << "no folder entries, no duplicates";
}

// A durable write's temporary is renamed away at any moment: a save's, a
// backup's and a waveform cache file's stay out of the archive.
TEST_F(ExportTest, LeavesOutTheTemporariesOfWritesInProgress) {
    write_file(folder() / "show.vexor.tmp", "a save under way");
    write_file(folder() / "sub/other.vexor.tmp", "a save elsewhere in the folder");
    write_file(folder() / "backups/.show.vexor.0123456789abcdef.tmp", "a backup under way");
    write_file(folder() / "waveforms/.waveform-0123456789abcdef.tmp", "a cache file under way");
    // Ending in .tmp is not enough to be left out: the other four names also have the shape of one
    // of the program's own writes, and this one does not.
    write_file(folder() / "media/take.tmp", "a file of the show's own");
    ASSERT_TRUE(run_export().ok());
    std::set<std::string> names;
    for (const ArchiveEntry& entry : read_entries(archive())) names.insert(entry.name);
    EXPECT_EQ(names, (std::set<std::string>{"show.vexor", "media/take.tmp"}));
}

// Files that come and go while the archive is made: one gone since the walk
// listed it is left out, and the export succeeds.
TEST_F(ExportTest, AFileGoneSinceItWasListedIsLeftOut) {
    write_file(folder() / "media/a.wav", "stays");
    std::atomic<bool> stop{false};
    std::thread churn([&] {
        for (int i = 0; !stop.load(); ++i) {
            // Four names are created and removed in turn, so a file can vanish between being
            // listed and being opened.
            const fs::path file = folder() / "churn" / test::numbered("f", i % 4, ".bin");
            write_file(file, std::string(4096, 'x'));
            // The overload with an error code does not throw. An exception leaving the thread
            // would end the whole test program.
            std::error_code ignored;
            fs::remove(file, ignored);
        }
    });
    // Failures are counted and checked after the join. A fatal assertion inside the loop would
    // return while the thread is still joinable, and destroying it then ends the process.
    int failed = 0;
    for (int i = 0; i < 300; ++i) {
        if (!run_export().ok()) ++failed;
    }
    stop.store(true);
    churn.join();
    EXPECT_EQ(failed, 0);
}

TEST_F(ExportTest, RefusesWhatCannotBeExported) {
    struct Case {
        const char* name;
        // Receives the three paths by reference and bends one of them, creating files where
        // needed. The other two stay valid, so just one thing can cause the refusal.
        std::function<void(fs::path& folder, fs::path& project, fs::path& archive)> arrange;
        std::int32_t status;
        std::string error;
    };
    const Case cases[] = {
        {"missing folder", [](fs::path& f, fs::path&, fs::path&) { f /= "nope"; }, 400,
         "folderPath does not exist or is not a directory"},
        {"folder given as a link",
         [](fs::path& f, fs::path&, fs::path&) {
             // The link leads to a perfectly good folder, so the refusal is about the link itself.
             fs::create_directory_symlink(f, f.parent_path() / "show-link");
             f = f.parent_path() / "show-link";
         },
         400, "folderPath does not exist or is not a directory"},
        {"project not .vexor",
         [](fs::path&, fs::path& p, fs::path&) {
             p = p.parent_path() / "show.json";
             // The content is a valid project, which leaves the extension as the reason to refuse
             // it.
             write_file(p, kProjectJson);
         },
         400, "active project is not a canonical .vexor file"},
        {"project missing", [](fs::path&, fs::path& p, fs::path&) { p = p.parent_path() / "gone.vexor"; }, 400,
         "active project is not a canonical .vexor file"},
        {"project in a subfolder",
         [](fs::path&, fs::path& p, fs::path&) {
             p = p.parent_path() / "sub/show.vexor";
             write_file(p, kProjectJson);
         },
         400, "active project is not in folderPath"},
        {"archive folder missing", [](fs::path&, fs::path&, fs::path& a) { a = a.parent_path() / "no/such.vexorpack"; },
         500, "failed to initialize archive"},
    };
    for (const Case& c : cases) {
        // Each case gets fresh copies of the paths, but the folder on disk is shared and keeps
        // what earlier cases wrote.
        fs::path f = folder(), p = project(), a = archive();
        c.arrange(f, p, a);
        const auto result = pa::export_project(f, p, a, {});
        EXPECT_FALSE(result.ok()) << c.name;
        EXPECT_EQ(status_of(result), c.status) << c.name;
        EXPECT_EQ(result.error, c.error) << c.name;
        EXPECT_FALSE(fs::exists(a)) << c.name;
    }
}

// What an import would refuse is refused at export, naming the file, so a
// backup that cannot be restored is never written.
TEST_F(ExportTest, RefusesNamesAnImportWouldRefuse) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& folder)> arrange;
        std::string named;  // the file the error names
    };
    const Case cases[] = {
        {"colon", [](const fs::path& f) { write_file(f / "media/a:b.wav", "x"); }, "media/a:b.wav"},
        {"name over 1024 bytes",
         [](const fs::path& f) { write_file(f / name_of_length(1025), "x"); }, name_of_length(1025)},
        {"collision once backslash becomes slash",
         [](const fs::path& f) {
             // On disk these are two files, "b" in folder "a" and one with a backslash in its
             // name. In the archive both would be called "a/b".
             write_file(f / "a/b", "x");
             write_file(f / "a\\b", "y");
         },
         "a"},
        {"file as a folder once backslash becomes slash",
         [](const fs::path& f) {
             // Here "a" is a file, but the second name would need it to be a folder once it reads
             // "a/b".
             write_file(f / "a", "x");
             write_file(f / "a\\b", "y");
         },
         "a\\b"},
        {"climbing name", [](const fs::path& f) { write_file(f / "..\\x", "x"); }, "..\\x"},
        {"trailing backslash", [](const fs::path& f) { write_file(f / "x\\", "x"); }, "x\\"},
    };
    for (const Case& c : cases) {
        // The cases leave names behind that are refused, so each one needs a folder of its own
        // making.
        fs::remove_all(folder());
        write_file(project(), kProjectJson);
        c.arrange(folder());
        const auto result = run_export();
        EXPECT_FALSE(result.ok()) << c.name;
        EXPECT_EQ(status_of(result), 400) << c.name;
        // The closing quote is left out of the search. In the collision case either of the two
        // files may be met first, and both "'a/b" and "'a\b" begin with the text looked for.
        EXPECT_NE(result.error.find("'" + c.named), std::string::npos) << c.name << ": " << result.error;
        EXPECT_FALSE(fs::exists(archive())) << c.name;
    }
}

TEST_F(ExportTest, NameLengthAndFileCountLimitsMatchTheImport) {
    write_file(folder() / name_of_length(1024), "x");
    EXPECT_TRUE(run_export().ok());

    fs::remove_all(folder());
    write_file(project(), kProjectJson);
    // 9999 files and the project make 10000 entries, the largest number an import takes.
    for (int i = 0; i < 9999; ++i) write_file(folder() / "many" / std::to_string(i), "");
    const auto exactly = run_export();
    ASSERT_TRUE(exactly.ok()) << exactly.error;
    EXPECT_EQ(read_entries(archive()).size(), 10000u);

    write_file(folder() / "many/one-more", "");
    const auto over = run_export();
    EXPECT_EQ(status_of(over), 400);
    EXPECT_NE(over.error.find("more than 10000 files"), std::string::npos) << over.error;
    // The successful export above wrote to this same path, so a refused export must not leave an
    // earlier archive standing there either.
    EXPECT_FALSE(fs::exists(archive()));
}

TEST_F(ExportTest, StoresCompressedAndIncompressibleDataAndDeflatesTheRest) {
    write_file(folder() / "media/song.mp3", noise(300000, 7));
    write_file(folder() / "media/noise.wav", noise(2 << 20, 9));
    std::string tone;
    // A sine with a period of about 100 bytes repeats closely enough for deflate to gain from it,
    // although its name ends in .wav like the noise.
    for (int i = 0; i < (1 << 20); ++i) tone.push_back(static_cast<char>(100 * std::sin(i * 0.0627)));
    write_file(folder() / "media/tone.wav", tone);
    write_file(folder() / "notes.json", std::string(5000, '{'));
    // Deflate would reach beyond the ratio an import accepts.
    write_file(folder() / "media/silence.wav", std::string(8 << 20, '\0'));
    ASSERT_TRUE(run_export().ok());
    std::map<std::string, std::uint16_t> method;
    for (const auto& e : read_entries(archive())) {
        method[e.name] = e.method;
        if (e.size > 0) {
            // Multiplying instead of dividing keeps the check exact: a quotient rounded down would
            // hide a ratio slightly over the limit.
            EXPECT_LE(e.size, e.compressed * pa::kMaxCompressionRatio) << e.name;
        }
    }
    EXPECT_EQ(method["media/song.mp3"], ZIP_CM_STORE);
    EXPECT_EQ(method["media/noise.wav"], ZIP_CM_STORE);
    EXPECT_EQ(method["media/silence.wav"], ZIP_CM_STORE);
    EXPECT_EQ(method["media/tone.wav"], ZIP_CM_DEFLATE);
    EXPECT_EQ(method["notes.json"], ZIP_CM_DEFLATE);

    // The first argument is the file to read and the second supplies the name whose extension is
    // judged. Here they are the same.
    const auto imported = pa::import_project(archive(), archive(), tmp_ / "restored");
    ASSERT_TRUE(imported.ok()) << imported.error;
    EXPECT_EQ(folder_snapshot(tmp_ / "restored"), folder_snapshot(folder()));
}

TEST_F(ExportTest, AnUnreadableSubfolderFailsWithNothingLeft) {
    // Permission bits do not stop root, so the folder would be readable and the export would
    // succeed.
    if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
    write_file(folder() / "locked/a.txt", "x");
    fs::permissions(folder() / "locked", fs::perms::none);
    const auto result = run_export();
    // Restored before the first check, so the temporary folder can be removed whatever the checks
    // say.
    fs::permissions(folder() / "locked", fs::perms::owner_all);
    EXPECT_EQ(status_of(result), 500);
    EXPECT_EQ(result.error, "failed to package archive");
    EXPECT_FALSE(fs::exists(archive()));
}

TEST_F(ExportTest, UnzipTestsOurArchiveClean) {
    write_file(folder() / "media/a.wav", noise(100000));
    write_file(folder() / "media/deep/ünïcode name.txt", "text text text text");
    write_file(folder() / "empty.txt", "");
    ASSERT_TRUE(run_export().ok());
    // An independent program reads each entry and verifies its checksum, which a round trip
    // through our own import could not show on its own.
    const auto run = run_tool({"/usr/bin/unzip", "-t", archive().string()});
    ASSERT_TRUE(run.exit.has_value());
    EXPECT_EQ(run.exit->exit_code(), 0) << run.out << run.err;
    EXPECT_NE(run.out.find("No errors detected"), std::string::npos) << run.out;
}

// ------------------------------------------------------------------ import

std::vector<ZipEntry> with_project(std::vector<ZipEntry> more) {
    // The valid project comes first, at index 0, so the added entries start at index 1. The case
    // with a shared stream depends on that number.
    std::vector<ZipEntry> entries = {test::deflated_file("show.vexor", kProjectJson)};
    entries.insert(entries.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    return entries;
}

class ImportTest : public ::testing::Test {
protected:
    fs::path archive() const { return tmp_ / "in.vexorpack"; }
    // Not created here: tests that need an existing destination make it themselves.
    fs::path destination() const { return tmp_ / "dest"; }

    test::TempDir tmp_;
};

struct HostileCase {
    const char* name;
    // A function rather than a list, so the entries, some of them large, are built when the case
    // runs and not when it is registered.
    std::function<std::vector<ZipEntry>()> entries;
    std::int32_t status;
    std::string error;
    // When set, the import is told this number of free bytes instead of asking the disk.
    std::optional<std::uint64_t> available_space = std::nullopt;
};

void PrintTo(const HostileCase& c, std::ostream* os) {
    *os << c.name;
}

// Changes the declared sizes and leaves the data alone. This is how an entry can claim 8 GiB while
// the archive stays tiny.
ZipEntry lying(ZipEntry entry, std::uint64_t size, std::uint64_t compressed) {
    entry.size = size;
    entry.compressed_size = compressed;
    return entry;
}

std::vector<ZipEntry> files_named(std::size_t count) {
    std::vector<ZipEntry> entries = {test::deflated_file("show.vexor", kProjectJson)};
    // Starts at 1 because the project already counts as one of the entries.
    for (std::size_t i = 1; i < count; ++i) entries.push_back(test::stored_file("f/" + std::to_string(i), ""));
    return entries;
}

const std::vector<HostileCase>& hostile_cases() {
    // Built on the first call and kept for the life of the program, so the function can return a
    // reference.
    static const std::vector<HostileCase> cases = [] {
        const std::string unsafe = "unsafe archive entry path";
        const std::string special = "archive contains a link or special entry";
        // The two rows for this message give the string's length explicitly, 10 for the first one.
        // A literal without a length would end at its zero byte and the case would test a harmless
        // name.
        const std::string nul = "archive entry path contains NUL";
        const std::string overlap = "archive entries overlap";
        // Wraps one ready entry in a function that adds the valid project, so that entry is the
        // sole reason for the outcome.
        const auto one = [](ZipEntry e) { return [e] { return with_project({e}); }; };
        std::vector<HostileCase> c = {
            {"dot dot", one(test::stored_file("../x", "x")), 400, unsafe},
            {"absolute", one(test::stored_file("/x", "x")), 400, unsafe},
            {"drive letter", one(test::stored_file("C:x", "x")), 400, unsafe},
            {"backslash dot dot", one(test::stored_file("a\\..\\x", "x")), 400, unsafe},
            {"colon", one(test::stored_file("a:b", "x")), 400, unsafe},
            // A zero byte would end the name where the file is made.
            {"zero byte in a climbing name", one(test::stored_file(std::string("a\0/../../x", 10), "x")), 400, nul},
            {"zero byte before another extension",
             one(test::stored_file(std::string("media/safe.txt\0evil.exe", 23), "x")), 400, nul},
            {"newline in a name", one(test::stored_file("media/a\nb.wav", "x")), 400,
             "archive entry path contains a control character"},
            {"name that is not UTF-8", one(test::stored_file("media/caf\xe9.wav", "x")), 400,
             "archive entry path is not valid UTF-8"},
            {"symlink", one(test::with_mode(test::stored_file("l", "/etc/passwd"), 0120777)), 400, special},
            {"fifo", one(test::with_mode(test::stored_file("p", ""), 0010644)), 400, special},
            {"character device", one(test::with_mode(test::stored_file("c", ""), 0020644)), 400, special},
            {"block device", one(test::with_mode(test::stored_file("b", ""), 0060644)), 400, special},
            {"folder entry with a file mode", one(test::with_mode(test::folder_entry("d/"), 0100644)), 400, special},
            {"file entry with a folder mode", one(test::with_mode(test::stored_file("d", ""), 0040755)), 400, special},
            {"reparse point bit",
             one([] {
                 ZipEntry e = test::stored_file("r", "x");
                 e.version_made_by = 0x0014;  // MS-DOS
                 // With MS-DOS as the host the low bits are Windows file attributes, where 0x400
                 // marks a reparse point. The Unix cases above carry the file type in the upper 16
                 // bits instead.
                 e.external_attributes = 0x400;
                 return e;
             }()),
             400, special},
            {"10000 entries", [] { return files_named(10000); }, 200, ""},
            {"10001 entries", [] { return files_named(10001); }, 413, "archive contains too many entries"},
            {"name of 1024 bytes", one(test::stored_file(name_of_length(1024), "x")), 200, ""},
            {"name of 1025 bytes", one(test::stored_file(name_of_length(1025), "x")), 400,
             "invalid or overlong archive entry path"},
            {"file and folder of one name",
             [] { return with_project({test::stored_file("x", "x"), test::folder_entry("x/")}); }, 400,
             "archive contains duplicate paths"},
            {"file as a parent",
             [] { return with_project({test::stored_file("a", "x"), test::stored_file("a/b", "y")}); }, 400,
             "archive path has a file as its parent"},
            // Deflated when the case runs: every start of the test program
            // registers the cases, and these two took a third of a second.
            {"ratio of exactly 1000",
             [] { return with_project({test::deflated_at_exact_ratio("zeros.bin", 1000)}); }, 200, ""},
            {"ratio of 1000 plus one",
             [] {
                 ZipEntry e = test::deflated_at_exact_ratio("zeros.bin", 1000);
                 // The compressed size is unchanged, so the ratio is over 1000 by a fraction. An
                 // integer division would round it down to 1000 and let it pass.
                 e.size += 1;
                 return with_project({e});
             },
             413, "archive entry exceeds compression-ratio limit"},
            {"declared 8 GiB plus one", one(lying(test::stored_file("big", "x"), pa::kMaxEntryBytes + 1, 1)),
             413, "archive entry exceeds expanded-size limit"},
            {"declared 72 GiB in all",
             [] {
                 std::vector<ZipEntry> more;
                 // Nine entries of 8 GiB each. Each is exactly at the limit for one entry and has
                 // a ratio of 1, so the total is the one limit broken.
                 for (int i = 0; i < 9; ++i) {
                     more.push_back(lying(test::stored_file("big" + std::to_string(i), "x"), pa::kMaxEntryBytes,
                                          pa::kMaxEntryBytes));
                 }
                 return with_project(std::move(more));
             },
             413, "archive exceeds total expanded-size limit"},
            {"compressed size 0 with data", one(lying(test::stored_file("z", ""), 100, 0)), 413,
             "archive entry has an invalid compression ratio"},
            {"encrypted bit",
             one([] {
                 ZipEntry e = test::stored_file("secret", "x");
                 // Bit 0 of the general-purpose flags says that an entry is encrypted. The data
                 // itself stays plain.
                 e.flags |= 1;
                 return e;
             }()),
             400, "encrypted or unsupported archive entry"},
            {"method 12",
             one([] {
                 ZipEntry e = test::stored_file("bz", "x");
                 // The number changes in the header alone and the data is still stored as it was,
                 // so the refusal has to come from the declared method.
                 e.method = 12;
                 return e;
             }()),
             400, "encrypted or unsupported archive entry"},
            {"free space below the expanded size", one(test::stored_file("media/a.wav", std::string(4096, 'a'))), 507,
             "insufficient space for expanded archive", 4095},
            // Its last byte would be the central directory's first.
            {"declared size above the data", one(lying(test::stored_file("short", "abc"), 4, 4)), 400, overlap},
            {"declared size below the data", one(lying(test::stored_file("long", "abcd"), 3, 3)), 400,
             "archive entry data is invalid"},
            {"entries sharing one deflate stream",
             [] {
                 // Deflated at level 1: about 228 to 1 each, well inside the ratio limit.
                 ZipEntry zeros = test::deflated_file("media/zeros.bin", std::string(1 << 20, '\0'));
                 // The checksum and expanded size still hold, since the content is the same. The
                 // compressed size is a property of the new stream and has to be set again.
                 zeros.data = test::raw_deflate(std::string(1 << 20, '\0'), 1);
                 zeros.compressed_size = zeros.data.size();
                 std::vector<ZipEntry> more = {zeros};
                 for (int i = 0; i < 20; ++i) {
                     ZipEntry copy = more.front();
                     copy.name = "media/copy" + std::to_string(i) + ".bin";
                     // Index 1 is the first zeros entry, after the project at 0. The 21 names then
                     // claim 21 MiB from a single stream of a few kilobytes, while each one alone
                     // has an acceptable ratio.
                     copy.shares_data_of = 1;
                     more.push_back(std::move(copy));
                 }
                 return with_project(std::move(more));
             },
             400, overlap},
            {"an entry whose data spans the next one's",
             [] {
                 ZipEntry first = test::stored_file("a.bin", "aaaa");
                 // The real data is 4 bytes. The claimed 200 run over the next header and into its
                 // 400 bytes of data, so the range stays inside the file and the overlap is what
                 // gets noticed.
                 first.compressed_size = first.size = 200;  // the next header and more
                 return with_project({first, test::stored_file("b.bin", std::string(400, 'b'))});
             },
             400, overlap},
            {"project file of 64 MiB and one byte",
             [] { return std::vector<ZipEntry>{lying(test::stored_file("show.vexor", kProjectJson), (64u << 20) + 1,
                                                      1u << 20)}; },
             413, "archived project exceeds 64 MiB"},
            {"damaged data",
             one([] {
                 ZipEntry e = test::stored_file("crc", "abcdef");
                 // Flipping one bit of the stored checksum has the same effect as damaged content:
                 // the two no longer agree.
                 e.crc ^= 1;
                 return e;
             }()),
             400, "archive entry data is invalid"},
            {"no root project", [] { return std::vector<ZipEntry>{test::stored_file("sub/show.vexor", kProjectJson)}; },
             400, "native archive must contain exactly one root .vexor project"},
            {"two root projects", one(test::stored_file("second.vexor", kProjectJson)), 400,
             "native archive must contain exactly one root .vexor project"},
            {"a legacy project in a native archive", one(test::stored_file("old.tavrosen", kProjectJson)), 400,
             "native archive must contain exactly one root .vexor project"},
            {"project not JSON", [] { return std::vector<ZipEntry>{test::stored_file("show.vexor", "{nope")}; }, 400,
             "archived project is not valid JSON"},
            {"project of another schema",
             [] { return std::vector<ZipEntry>{test::stored_file("show.vexor", R"({"cues":[]})")}; }, 400,
             "archived project has an unsupported schema"},
        };
        return c;
    }();
    return cases;
}

// Joins the import fixture's paths with the table, so each row runs as a test with its own
// temporary folder.
class HostileArchive : public ImportTest, public ::testing::WithParamInterface<HostileCase> {};

// The destination is an empty folder: after a refusal it is the same,
// still empty folder, and nothing is left beside it.
TEST_P(HostileArchive, AnswersItsStatusAndLeavesNothingBehind) {
    const HostileCase& c = GetParam();
    test::write_zip(archive(), c.entries());
    fs::create_directories(destination());
    // Keeps the folder's inode number for the comparison at the end. A folder that was removed and
    // made again would look equally empty.
    struct stat before {};
    ASSERT_EQ(::stat(destination().c_str(), &before), 0);

    pa::ImportHooks hooks;
    if (c.available_space) {
        // The number is captured by value. The row that uses it offers 4095 bytes for an entry of
        // 4096, one byte too few even before the project is counted.
        hooks.available_space = [space = *c.available_space](const fs::path&) -> std::optional<std::uint64_t> {
            return space;
        };
    }
    const auto result = pa::import_project(archive(), archive(), destination(), hooks);
    EXPECT_EQ(status_of(result), c.status) << result.error;
    EXPECT_EQ(result.error, c.error);
    // Checked before the branch, because a successful import must not leave its staging folder
    // behind either.
    EXPECT_EQ(staging_leftovers(tmp_.path()), std::vector<std::string>{});
    if (c.status == 200) {
        EXPECT_TRUE(result.ok());
        EXPECT_EQ(result.project_path, destination() / "show.vexor");
        return;
    }
    EXPECT_FALSE(result.ok());
    EXPECT_TRUE(result.project_path.empty());
    struct stat after {};
    ASSERT_EQ(::stat(destination().c_str(), &after), 0);
    // The same inode means that the refused import did not replace the client's folder.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(folder_snapshot(destination()).size(), 0u);
}

// Each row's name becomes a test name, where letters, digits and underscores are allowed. Two
// names that differ just in punctuation would become equal, and GoogleTest refuses duplicates.
INSTANTIATE_TEST_SUITE_P(Cases, HostileArchive, ::testing::ValuesIn(hostile_cases()),
                         [](const ::testing::TestParamInfo<HostileCase>& info) {
                             std::string name = info.param.name;
                             for (char& ch : name) {
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             }
                             return name;
                         });

TEST_F(ImportTest, RefusesBadRequestsBeforeTouchingAnything) {
    test::write_zip(archive(), with_project({}));
    write_file(tmp_ / "junk.vexorpack", "not a zip at all");
    // The link leads to a valid archive and is still answered like a missing file.
    fs::create_symlink(archive(), tmp_ / "link.vexorpack");
    struct Case {
        // The naming path supplies the extension to judge, separately from the file that is read.
        // The first row has a valid archive whose given name ends in .zip.
        fs::path archive, naming, destination;
        std::int32_t status;
        std::string error;
    } const cases[] = {
        {archive(), tmp_ / "in.zip", destination(), 400, "archive filename must use .vexorpack or .tva"},
        {tmp_ / "missing.vexorpack", tmp_ / "missing.vexorpack", destination(), 400, "archive does not exist"},
        {tmp_ / "link.vexorpack", tmp_ / "link.vexorpack", destination(), 400, "archive does not exist"},
        {archive(), archive(), fs::path(), 400, "extractPath must not be empty"},
        {tmp_ / "junk.vexorpack", tmp_ / "junk.vexorpack", destination(), 400, "invalid archive"},
    };
    for (const Case& c : cases) {
        const auto result = pa::import_project(c.archive, c.naming, c.destination);
        EXPECT_EQ(status_of(result), c.status) << c.error;
        EXPECT_EQ(result.error, c.error);
        EXPECT_FALSE(fs::exists(destination()));
        EXPECT_EQ(staging_leftovers(tmp_.path()), std::vector<std::string>{});
    }
}

TEST_F(ImportTest, PublishesOnlyIntoAMissingOrEmptyDestination) {
    struct Case {
        const char* name;
        std::string destination;  // below the case's own folder
        std::string trailing;     // appended to the destination as the client gives it
        std::function<void(const fs::path& dest)> arrange;
        // Runs through the import's hook just before publishing, to change the destination after
        // the import has begun. It is null where nothing changes.
        std::function<void(const fs::path& dest)> before_publish;
        std::int32_t status;
        std::string error;
    };
    // A real function that does nothing, because arrange is called for each case and calling an
    // empty std::function throws.
    const auto none = [](const fs::path&) {};
    const auto empty_folder = [](const fs::path& d) { fs::create_directories(d); };
    const Case cases[] = {
        {"missing", "dest", "", none, nullptr, 200, ""},
        {"missing, below missing folders", "dest/deeper/still", "", none, nullptr, 200, ""},
        {"empty folder", "dest", "", empty_folder, nullptr, 200, ""},
        {"trailing slash", "dest", "/", none, nullptr, 200, ""},
        {"trailing slashes on an empty folder", "dest", "//", empty_folder, nullptr, 200, ""},
        {"non-empty folder", "dest", "", [](const fs::path& d) { write_file(d / "keep.txt", "mine"); }, nullptr, 409,
         "extractPath must be empty"},
        {"a file", "dest", "", [](const fs::path& d) { write_file(d, "mine"); }, nullptr, 409,
         "extractPath already exists and is not a directory"},
        {"a link to an empty folder", "dest", "",
         [](const fs::path& d) {
             // The link's target is an empty folder, which would be accepted if it were named
             // directly.
             fs::create_directories(d.parent_path() / "target");
             fs::create_directory_symlink(d.parent_path() / "target", d);
         },
         nullptr, 400, "extractPath must not be a link or reparse point"},
        {"content added before publishing", "dest", "", empty_folder,
         [](const fs::path& d) { write_file(d / "late.txt", "late"); }, 409, "extractPath must be empty"},
        {"a file appears before publishing", "dest", "", none, [](const fs::path& d) { write_file(d, "late"); }, 409,
         "extractPath already exists and is not a directory"},
    };
    test::write_zip(archive(), with_project({test::stored_file("media/a.wav", "wav")}));
    for (const Case& c : cases) {
        const fs::path parent = tmp_ / "publish";
        // Cases leave files, links and imports behind, so each starts with a new parent folder.
        fs::remove_all(parent);
        fs::create_directories(parent);
        const fs::path dest = parent / c.destination;
        c.arrange(dest);
        const auto before = folder_snapshot(parent);
        pa::ImportHooks hooks;
        // The lambda refers to the case and the path of this pass of the loop, and both outlive
        // the import call below.
        if (c.before_publish) hooks.before_publish = [&] { c.before_publish(dest); };
        // Joined as text, so the slashes reach the import the way a client may send them. The
        // result's path is expected without them.
        const auto result = pa::import_project(archive(), archive(), dest.string() + c.trailing, hooks);
        EXPECT_EQ(status_of(result), c.status) << c.name << ": " << result.error;
        EXPECT_EQ(result.error, c.error) << c.name;
        // Looks beside the destination itself, which for the deeper case is a folder the import
        // had to create.
        EXPECT_EQ(staging_leftovers(dest.parent_path()), std::vector<std::string>{}) << c.name;
        if (c.status == 200) {
            EXPECT_EQ(result.project_path, dest / "show.vexor") << c.name;
            // In a snapshot a folder has the value "/" and a file its content, so this also shows
            // that no other entry was published.
            EXPECT_EQ(folder_snapshot(dest), (std::map<std::string, std::string>{
                                          {"show.vexor", kProjectJson}, {"media", "/"}, {"media/a.wav", "wav"}}))
                << c.name;
        } else if (!c.before_publish) {
            // Cases with a late change are left out, as their hook altered the tree after the
            // snapshot was taken.
            EXPECT_EQ(folder_snapshot(parent), before) << c.name;
        }
    }
}

TEST_F(ImportTest, NamesTheProjectCanonicallyAndConvertsLegacyProjects) {
    // The extension is brought to lower case while the rest of the name keeps its capitals:
    // "Show.VEXOR" becomes "Show.vexor".
    test::write_zip(archive(), {test::stored_file("Show.VEXOR", kProjectJson)});
    const auto native = pa::import_project(archive(), archive(), tmp_ / "native");
    ASSERT_TRUE(native.ok()) << native.error;
    EXPECT_EQ(native.project_path, tmp_ / "native/Show.vexor");
    EXPECT_EQ(folder_snapshot(tmp_ / "native").count("Show.vexor"), 1u);
    // A count of one shows that the file was not kept a second time under its old name.
    EXPECT_EQ(folder_snapshot(tmp_ / "native").size(), 1u);

    // The capitals show that the extension is matched without regard to case. With .tva the root
    // project must be a .tavrosen file, and a .vexor file in a subfolder does no harm.
    const fs::path legacy_archive = tmp_ / "old.TVA";
    test::write_zip(legacy_archive, {test::deflated_file("panto.tavrosen", test::read_text_file(
                                                                               VEXOR_TEST_FIXTURES_DIR "/project/legacy.tavrosen")),
                                     test::stored_file("media/intro.mp3", "mp3"),
                                     test::stored_file("sub/other.vexor", kProjectJson)});
    const auto legacy = pa::import_project(legacy_archive, legacy_archive, tmp_ / "legacy");
    ASSERT_TRUE(legacy.ok()) << legacy.error;
    EXPECT_EQ(legacy.project_path, tmp_ / "legacy/panto.vexor");
    EXPECT_FALSE(fs::exists(tmp_ / "legacy/panto.tavrosen"));
    EXPECT_EQ(test::read_text_file(tmp_ / "legacy/media/intro.mp3"), "mp3");
    const auto document = nlohmann::json::parse(test::read_text_file(tmp_ / "legacy/panto.vexor"));
    // The imported project must name the folder it now lives in, whatever its file said before.
    EXPECT_EQ(document.at("folderPath"), (tmp_ / "legacy").string());

    // A project of the new kind beside the legacy one makes it unclear which to open, so the
    // archive is refused.
    test::write_zip(legacy_archive, {test::stored_file("panto.tavrosen", kProjectJson),
                                     test::stored_file("also.vexor", kProjectJson)});
    const auto mixed = pa::import_project(legacy_archive, legacy_archive, tmp_ / "mixed");
    EXPECT_EQ(status_of(mixed), 400);
    EXPECT_EQ(mixed.error, "legacy archive must contain exactly one root .tavrosen project");
}

// Extraction goes through handles that never follow a link: a link planted
// in the staging folder while the import runs redirects nothing.
TEST_F(ImportTest, ExtractionNeverFollowsALinkPlantedDuringTheImport) {
    const fs::path outside = tmp_ / "outside";
    fs::create_directories(outside);
    struct Case {
        // The first name stands where a folder has to be made and the second where a file has to
        // be written, and the import reports them differently.
        const char* plant;  // the name planted in the staging folder
        std::string error;
    } const cases[] = {
        {"media", "archive destination contains a link or reparse point"},
        {"show.vexor", "archive would overwrite an existing path"},
    };
    test::write_zip(archive(), with_project({test::stored_file("media/a.wav", "wav")}));
    for (const Case& c : cases) {
        pa::ImportHooks hooks;
        mode_t staging_mode = 0;
        // The free-space hook serves as a moment inside the import: it receives the staging folder
        // before anything is unpacked. Returning no number lets the import go on to the planted
        // link.
        hooks.available_space = [&](const fs::path& root) -> std::optional<std::uint64_t> {
            struct stat st {};
            ::stat(root.c_str(), &st);
            staging_mode = st.st_mode & 07777;
            fs::create_directory_symlink(outside, root / c.plant);
            return std::nullopt;
        };
        const auto result = pa::import_project(archive(), archive(), destination(), hooks);
        EXPECT_EQ(staging_mode, 0700u) << "only this user may enter the staging folder";
        EXPECT_EQ(status_of(result), 400) << c.plant;
        EXPECT_EQ(result.error, c.error);
        // Had the link been followed, the archive's file would have landed in this folder.
        EXPECT_TRUE(fs::is_empty(outside)) << c.plant;
        EXPECT_EQ(staging_leftovers(tmp_.path()), std::vector<std::string>{});
        EXPECT_FALSE(fs::exists(destination()));
    }
}

TEST_F(ImportTest, NeverAppliesTheArchivesModes) {
    // Mode 0106777 is a regular file with set-user and set-group bits, and 0041777 is a folder
    // with the sticky bit. Each is open to everyone, so a copied mode would be easy to see.
    test::write_zip(archive(), with_project({test::with_mode(test::stored_file("run.sh", "#!/bin/sh"), 0106777),
                                             test::with_mode(test::folder_entry("open/"), 0041777)}));
    const auto result = pa::import_project(archive(), archive(), destination());
    ASSERT_TRUE(result.ok()) << result.error;
    struct stat file {}, folder {}, root {};
    ASSERT_EQ(::stat((destination() / "run.sh").c_str(), &file), 0);
    ASSERT_EQ(::stat((destination() / "open").c_str(), &folder), 0);
    ASSERT_EQ(::stat(destination().c_str(), &root), 0);
    // The mask can only be read by setting it, so a temporary value goes in and the next call puts
    // the old one back.
    const mode_t mask = ::umask(022);
    ::umask(mask);
    // With a mask of 022 this expects 0644 for the file and 0755 for the folders. The comparison
    // covers the special bits too, so none of them may survive.
    EXPECT_EQ(file.st_mode & 07777, 0666 & ~mask);
    EXPECT_EQ(folder.st_mode & 07777, 0777 & ~mask);
    // While staging, the folder is open to its owner alone, so publishing has to widen its mode.
    EXPECT_EQ(root.st_mode & 07777, 0777 & ~mask) << "the published folder has the usual mode";
}

// A file that cannot be written is the server's failure, not a fault of the
// archive: 500 (507 for a full disk), and nothing stays behind.
TEST_F(ImportTest, AWriteFailureIsTheServersAndLeavesNothing) {
    test::write_zip(archive(), with_project({test::stored_file("media/big.wav", noise(256 * 1024))}));
    // Done in a child process because the signal setting and the limit apply to a whole process,
    // and an unprivileged process cannot raise a hard limit again.
    const int code = test::run_in_fork([&] {
        ::signal(SIGXFSZ, SIG_IGN);
        // No file may grow beyond 100 KiB, while the media file needs 256 KiB. With the signal
        // ignored above, the write fails with an error instead of killing the process.
        const rlimit limit{100 * 1024, 100 * 1024};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 10;
        const auto result = pa::import_project(archive(), archive(), destination());
        // The child answers with its exit code, and each number names the step that went wrong: 10
        // the setup, 11 the answer, 12 the leftovers.
        if (status_of(result) != 500 || result.error != "cannot write extracted file") return 11;
        if (fs::exists(destination()) || !staging_leftovers(tmp_.path()).empty()) return 12;
        return 0;
    });
    EXPECT_EQ(code, 0);
}

TEST_F(ImportTest, ImportsAnArchiveMadeByZip) {
    const fs::path source = tmp_ / "made-by-zip";
    write_file(source / "show.vexor", kProjectJson);
    write_file(source / "media/a.wav", noise(50000));
    write_file(source / "media/deep/notes.txt", std::string(3000, 'n'));
    // The zip program writes entries for folders, so an empty one comes through an import. Our own
    // export drops empty folders.
    fs::create_directories(source / "empty");
    // Runs inside the source folder and packs ".", so the names in the archive are relative and
    // the project lies in its root.
    const auto zipped = run_tool({"/usr/bin/zip", "-q", "-r", "-6", (tmp_ / "zipped.vexorpack").string(), "."}, source);
    ASSERT_TRUE(zipped.exit.has_value() && zipped.exit->exit_code() == 0) << zipped.err;
    const auto result = pa::import_project(tmp_ / "zipped.vexorpack", tmp_ / "zipped.vexorpack", destination());
    ASSERT_TRUE(result.ok()) << result.error;
    EXPECT_EQ(folder_snapshot(destination()), folder_snapshot(source));
}

TEST_F(ImportTest, RoundTripKeepsTheTree) {
    const fs::path source = tmp_ / "source";
    write_file(source / "show.vexor", kProjectJson);
    write_file(source / "media/a.wav", noise(200000));
    write_file(source / "media/b.mp3", noise(100000, 3));
    write_file(source / "cues/deep/x.json", R"({"x":1})");
    // An empty file has both sizes 0. The ratio check, which refuses a compressed size of 0 when
    // there is data, has to let it through.
    write_file(source / "zero.bin", "");
    ASSERT_TRUE(pa::export_project(source, source / "show.vexor", archive(), {}).ok());
    const auto result = pa::import_project(archive(), archive(), destination());
    ASSERT_TRUE(result.ok()) << result.error;
    // The source has no empty folders on purpose of this comparison: an export leaves them out and
    // the trees would differ.
    EXPECT_EQ(folder_snapshot(destination()), folder_snapshot(source));
}

}  // namespace
}  // namespace tavrosen::net
