#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "app/state_directory.h"
#include "support/common_temp_dir.h"

namespace {

namespace fs = std::filesystem;
using tavrosen::test::TempDir;

// A directory that exists but that nobody, root included, can create files in.
const char* kUnwritableDir = "/proc";

std::string chosen(const StateDirectoryCandidates& c) {
    auto dir = writable_state_directory(c);
    return dir ? dir->string() : std::string("<none>");
}

TEST(StateDirectory, FirstUsableCandidateWins) {
    TempDir t;
    const fs::path root = fs::weakly_canonical(t.path());
    const uid_t uid = ::getuid();
    // A plain file where a parent folder would be: nothing can be created beneath it, even by
    // root.
    tavrosen::test::write_text_file(root / "plain-file", "x");
    const std::string home_dir = (root / "home" / "Library" / "Application Support" / "Tarnvale Cue" / "server").string();
    const std::string temp_dir = (root / "tmp" / ("vexor-server-state-" + std::to_string(uid))).string();
    fs::create_directories(root / "tmp");

    struct Case {
        const char* name;
        StateDirectoryCandidates c;
        std::string expect;
    };
    const Case cases[] = {
        {"pidfile folder is created and taken",
         {(root / "new" / "deeper" / "server.pid").string(), (root / "env").string(), (root / "home").string(),
          root / "tmp", uid},
         (root / "new" / "deeper").string()},
        {"state dir variable next", {"", (root / "env").string(), (root / "home").string(), root / "tmp", uid},
         (root / "env").string()},
        {"unwritable state dir falls through to HOME",
         {"", std::string(kUnwritableDir), (root / "home").string(), root / "tmp", uid}, home_dir},
        {"state dir that cannot be created falls through",
         {"", (root / "plain-file" / "sub").string(), (root / "home").string(), root / "tmp", uid}, home_dir},
        {"unwritable pidfile folder falls through",
         {std::string(kUnwritableDir) + "/server.pid", std::nullopt, (root / "home").string(), root / "tmp", uid},
         home_dir},
        {"empty state dir variable is skipped", {"", std::string(), (root / "home").string(), root / "tmp", uid},
         home_dir},
        {"temporary directory last", {"", std::nullopt, std::nullopt, root / "tmp", uid}, temp_dir},
        {"unwritable HOME and no temp", {"", std::nullopt, std::string(kUnwritableDir), std::nullopt, uid}, "<none>"},
        {"nothing at all", {"", std::nullopt, std::nullopt, std::nullopt, uid}, "<none>"},
    };
    // The rows share one tree and run in order: the folder under HOME is made by the third row and
    // found existing by the next three.
    for (const Case& c : cases) EXPECT_EQ(chosen(c.c), c.expect) << c.name;

    // Every folder the server created for its state is its user's alone.
    for (const fs::path& made : {root / "new", root / "new" / "deeper", root / "env", root / "home",
                                 fs::path(home_dir), fs::path(temp_dir)}) {
        struct stat st {};
        ASSERT_EQ(::stat(made.c_str(), &st), 0) << made;
        // Parents made on the way count too, such as "new" above "deeper". The mask drops the file
        // type bits and leaves the permissions.
        EXPECT_EQ(st.st_mode & 0777, 0700u) << made;
    }
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        EXPECT_EQ(e.path().filename().string().find(".write-probe"), std::string::npos) << e.path();
    }
}

TEST(StateDirectory, TemporaryCandidateMustBeOurOwnRealDirectory) {
    TempDir t;
    const fs::path tmp = fs::weakly_canonical(t.path());
    const uid_t uid = ::getuid();
    const fs::path dir = tmp / ("vexor-server-state-" + std::to_string(uid));

    // A link planted in the shared folder is not followed.
    fs::create_directories(tmp / "elsewhere");
    // The link's target is our own writable folder, so neither owner nor permissions can explain
    // the refusal.
    fs::create_directory_symlink(tmp / "elsewhere", dir);
    EXPECT_EQ(chosen({"", std::nullopt, std::nullopt, tmp, uid}), "<none>");
    // Removes the link itself and not its target, which frees the name for the real directory
    // below.
    fs::remove(dir);

    // Another user's folder is refused.
    fs::create_directories(dir);
    if (uid == 0) {
        // Root can write here whoever owns it, so the refusal has to come from comparing owners.
        ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
        EXPECT_EQ(chosen({"", std::nullopt, std::nullopt, tmp, uid}), "<none>");
    } else {
        // Without root the owner cannot be changed, so the expected uid is: what this process
        // creates belongs to uid, not to uid + 1.
        EXPECT_EQ(chosen({"", std::nullopt, std::nullopt, tmp, uid + 1}), "<none>");
    }
}

}  // namespace
