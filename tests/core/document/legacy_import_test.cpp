/*
 * Tests turning a legacy project into a new canonical file beside it. Reading yields a prepared
 * document or an error text; next a free sibling name is chosen, or a requested one is validated;
 * then the document is written under that name. Choosing a name does not reserve it, so the write
 * itself refuses a taken name and the caller chooses again. Each test works in a temporary folder
 * of its own.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/document/legacy_import.h"
#include "support/common_child_process.h"
#include "support/common_temp_dir.h"
#include "support/core_project_fixtures.h"

namespace tavrosen::core::project_file {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Copies the legacy fixture into dir under the given name.
fs::path legacy_copy(const test::TempDir& dir, const std::string& name = "show.tavrosen") {
    const fs::path path = dir / name;
    // copy_file throws when the target exists, so a name can be used once per folder.
    fs::copy_file(test::project_fixture_path("legacy.tavrosen"), path);
    return path;
}

TEST(ReadLegacyProject, PreparesTheDocumentForItsFolder) {
    test::TempDir dir;
    const fs::path legacy = legacy_copy(dir);
    PreparedDocument prepared;
    // Preset so that the check below shows a successful read clears an earlier error.
    std::string error = "stale";
    ASSERT_TRUE(read_legacy_project(legacy, prepared, error)) << error;
    EXPECT_EQ(error, "");
    EXPECT_EQ(prepared.document["folderPath"], dir.path().string()) << "the file's folder, not the stored one";
    EXPECT_TRUE(prepared.migrated_legacy_cart);
    EXPECT_EQ(prepared.repair.issues,
              std::vector<std::string>{"lastModified was stored as a number; converted to ISO 8601 string"});
    EXPECT_EQ(prepared.document["cartOnlyItems"].size(), 4u);
}

TEST(ReadLegacyProject, RefusesWithClearTexts) {
    test::TempDir dir;
    const fs::path legacy = legacy_copy(dir);
    test::write_text_file(dir / "broken.tavrosen", "{\"items\": [");
    // Valid JSON under the legacy extension, so it passes the earlier checks and is refused for
    // its schema.
    test::write_text_file(dir / "model.tavrosen", test::read_text_file(test::project_fixture_path("cue-model-v2.vexor")));
    // repair_client_document throws type_error on this fixture; here that must come back as an
    // error text, not an exception.
    test::write_text_file(dir / "types.tavrosen",
                          test::read_text_file(test::project_fixture_path("broken/bad-item-types.vexor")));
    // Points at a readable legacy project, so the refusal is for being a link.
    fs::create_symlink(legacy, dir / "link.tavrosen");
    fs::create_directory(dir / "folder.tavrosen");

    const struct {
        fs::path path;
        std::string error;  // a prefix of the error text
    } cases[] = {
        {dir / "show.vexor", "legacy import requires a .tavrosen project"},
        {dir / "missing.tavrosen", "legacy project does not exist or is not a regular file"},
        {dir / "link.tavrosen", "legacy project does not exist or is not a regular file"},
        {dir / "folder.tavrosen", "legacy project does not exist or is not a regular file"},
        {dir / "broken.tavrosen", "invalid legacy project JSON: "},
        {dir / "types.tavrosen", "invalid legacy project JSON: "},
        {dir / "model.tavrosen", "unsupported legacy project document schema"},
    };
    for (const auto& c : cases) {
        PreparedDocument prepared;
        std::string error;
        EXPECT_FALSE(read_legacy_project(c.path, prepared, error)) << c.path;
        // Only the start is compared, as details follow the invalid JSON prefix. show.vexor does
        // not exist, yet its extension is what gets reported, so that check comes before the one
        // for the file.
        EXPECT_EQ(error.substr(0, c.error.size()), c.error) << c.path << ": " << error;
    }
}

TEST(UniqueLegacyDestination, ChoosesTheFirstFreeSibling) {
    test::TempDir dir;
    const fs::path legacy = legacy_copy(dir);
    std::string error;
    EXPECT_EQ(unique_legacy_destination(legacy, error), dir / "show.vexor");

    test::write_text_file(dir / "show.vexor", "{}");
    test::write_text_file(dir / "show (2).vexor", "{}");
    // A test that follows links, such as fs::exists, would call this name free.
    fs::create_symlink(dir / "nowhere", dir / "show (3).vexor");  // a dangling link occupies its name
    EXPECT_EQ(unique_legacy_destination(legacy, error), dir / "show (4).vexor");
    EXPECT_EQ(error, "");

    EXPECT_EQ(unique_legacy_destination(dir / "show.json", error), std::nullopt);
    EXPECT_EQ(error, "legacy import requires a .tavrosen project");
}

TEST(ValidLegacyDestination, SameFolderNewVexorNameOnly) {
    test::TempDir dir;
    const fs::path legacy = legacy_copy(dir);
    fs::create_directory(dir / "sub");
    // Lets a path through sub lead back to the project's folder, so sub/up/new.vexor is accepted
    // though its text names another folder.
    fs::create_directory_symlink(dir.path(), dir / "sub/up");
    test::write_text_file(dir / "taken.vexor", "{}");

    const struct {
        fs::path destination;
        std::string error;  // empty: accepted
    } cases[] = {
        {dir / "new.vexor", ""},
        {dir / "NEW.VEXOR", ""},
        {dir / "sub/../new.vexor", ""},
        {dir / "./new.vexor", ""},
        {dir / "sub/up/new.vexor", ""},
        {dir / "new.json", "destinationPath must use the .vexor extension"},
        {dir / "sub/new.vexor", "destinationPath must be in the same folder as the legacy project"},
        {"/elsewhere/new.vexor", "destinationPath must be in the same folder as the legacy project"},
        {dir / "taken.vexor", "destinationPath already exists"},
    };
    // Folders are compared after resolving dots and links, and the extension without regard to
    // case. An accepted destination must also clear the stale error text.
    for (const auto& c : cases) {
        std::string error = "stale";
        EXPECT_EQ(valid_legacy_destination(legacy, c.destination, error), c.error.empty()) << c.destination;
        EXPECT_EQ(error, c.error) << c.destination;
    }

    std::string error;
    EXPECT_FALSE(valid_legacy_destination(dir / "show.json", dir / "new.vexor", error));
    EXPECT_EQ(error, "legacy import requires a .tavrosen project");
    // Both paths share the folder gone, which does not exist, so there is nothing to resolve and
    // compare.
    EXPECT_FALSE(valid_legacy_destination(dir / "gone/show.tavrosen", dir / "gone/new.vexor", error));
    EXPECT_EQ(error, "cannot resolve legacy project parent");
}

TEST(ValidLegacyDestination, RelativePathsResolveAgainstTheWorkingDirectory) {
    test::TempDir dir;
    legacy_copy(dir);
    const fs::path before = fs::current_path();
    // The working directory belongs to the whole process. The result is kept and checked after the
    // old directory is back, so a refusal cannot leave later tests in the temporary folder.
    fs::current_path(dir.path());
    std::string error;
    const bool accepted = valid_legacy_destination("show.tavrosen", "./fresh.vexor", error);
    fs::current_path(before);
    EXPECT_TRUE(accepted) << error;
}

TEST(WriteNewCanonicalProject, WritesTheDocumentExactlyAndSynced) {
    test::TempDir dir;
    const json doc = json::parse(R"({"name": "Café ☕", "items": [], "lastModified": ""})");
    std::error_code ec;
    ASSERT_TRUE(write_new_canonical_project(dir / "new.vexor", doc, ec)) << ec.message();
    EXPECT_FALSE(ec);
    const std::string text = test::read_text_file(dir / "new.vexor");
    EXPECT_EQ(text, doc.dump(2)) << "two-space indentation, UTF-8, no trailing newline, no stamp";
    EXPECT_NE(text.find("Café ☕"), std::string::npos);
}

TEST(WriteNewCanonicalProject, NeverReplacesAnything) {
    test::TempDir dir;
    const json doc = json::parse(R"({"items": []})");
    test::write_text_file(dir / "taken.vexor", "original");
    fs::create_symlink(dir / "nowhere.vexor", dir / "dangling.vexor");

    std::error_code ec;
    EXPECT_FALSE(write_new_canonical_project(dir / "taken.vexor", doc, ec));
    EXPECT_EQ(ec, std::errc::file_exists);
    EXPECT_EQ(test::read_text_file(dir / "taken.vexor"), "original");

    EXPECT_FALSE(write_new_canonical_project(dir / "dangling.vexor", doc, ec));
    EXPECT_EQ(ec, std::errc::file_exists);
    EXPECT_FALSE(fs::exists(dir / "nowhere.vexor")) << "the link was not followed";

    // The writer checks the extension itself and does not rely on an earlier
    // valid_legacy_destination call.
    EXPECT_FALSE(write_new_canonical_project(dir / "new.json", doc, ec));
    EXPECT_EQ(ec, std::errc::invalid_argument);
    EXPECT_FALSE(fs::exists(dir / "new.json"));

    EXPECT_FALSE(write_new_canonical_project(dir / "missing-folder/new.vexor", doc, ec));
    EXPECT_EQ(ec, std::errc::no_such_file_or_directory);

    // Invalid UTF-8 is refused before anything is created.
    EXPECT_THROW(write_new_canonical_project(dir / "bad.vexor", json{{"name", std::string("\xff")}}, ec),
                 json::type_error);
    EXPECT_FALSE(fs::exists(dir / "bad.vexor"));
}

TEST(WriteNewCanonicalProject, AFailedWriteLeavesNoPartialProject) {
    test::TempDir dir;
    const json doc = {{"name", std::string(4096, 'x')}, {"items", json::array()}};
    // A file-size limit below the document stands for a full disk.
    const int code = test::run_in_fork([&] {
        ::signal(SIGXFSZ, SIG_IGN);
        // The document exceeds 4096 bytes, so writing it crosses the 1024-byte limit. With SIGXFSZ
        // ignored the write fails with EFBIG, which equals file_too_large; by default the signal
        // would end the process. Limit and signal setting stay in the forked child.
        const rlimit limit{1024, 1024};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        std::error_code ec;
        // Exit code 1 means the write succeeded despite the limit, 2 that it failed with another
        // error.
        if (write_new_canonical_project(dir / "show.vexor", doc, ec)) return 1;
        return ec == std::errc::file_too_large ? 0 : 2;
    });
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(fs::is_empty(dir.path())) << "neither the project nor its temporary file";
}

TEST(LegacyImport, ACreatorThatLostTheRaceChoosesAgain) {
    // The free name is taken between the choice and the creation.
    test::TempDir dir;
    const fs::path legacy = legacy_copy(dir);
    PreparedDocument prepared;
    std::string error;
    ASSERT_TRUE(read_legacy_project(legacy, prepared, error));
    // Just a look at the folder: nothing holds the name until the file is created.
    const std::optional<fs::path> chosen = unique_legacy_destination(legacy, error);
    ASSERT_TRUE(chosen);
    test::write_text_file(*chosen, "someone else's project");

    std::error_code ec;
    EXPECT_FALSE(write_new_canonical_project(*chosen, prepared.document, ec));
    EXPECT_EQ(ec, std::errc::file_exists);
    EXPECT_EQ(test::read_text_file(*chosen), "someone else's project");

    // Asking again sees the new file, so the choice moves on to suffix 2.
    const std::optional<fs::path> again = unique_legacy_destination(legacy, error);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, dir / "show (2).vexor");
    ASSERT_TRUE(write_new_canonical_project(*again, prepared.document, ec)) << ec.message();
    EXPECT_EQ(json::parse(test::read_text_file(*again)), prepared.document);
}

TEST(LegacyImport, OfManyCreatorsOfOneNameExactlyOneWins) {
    test::TempDir dir;
    const fs::path target = dir / "show.vexor";
    constexpr int kCreators = 8;
    // Sized before the threads start and not resized, so each thread writes its own slot without a
    // lock.
    std::vector<std::error_code> results(kCreators);
    std::vector<std::thread> creators;
    for (int i = 0; i < kCreators; ++i) {
        // The index is captured by value because i goes on changing while the threads run; what is
        // captured by reference outlives the joins below.
        creators.emplace_back([&, i] {
            write_new_canonical_project(target, json{{"items", json::array()}, {"creator", i}}, results[i]);
        });
    }
    for (std::thread& t : creators) t.join();
    int winners = 0;
    int winner = -1;
    for (int i = 0; i < kCreators; ++i) {
        // A default error_code means no error, so an empty slot marks a creator that succeeded.
        // The slots may be read only after the joins.
        if (!results[i]) {
            ++winners;
            winner = i;
        } else {
            EXPECT_EQ(results[i], std::errc::file_exists);
        }
    }
    ASSERT_EQ(winners, 1);
    // The creator field holds the thread's index, which ties the file's content to the one call
    // that reported success.
    EXPECT_EQ(json::parse(test::read_text_file(target))["creator"], winner) << "the file is the winner's, whole";
}

}  // namespace
}  // namespace tavrosen::core::project_file
