/*
 * Runs a table of path strings through four predicates and archive_kind, checking that the kind
 * follows from the last extension of the file name, in upper or lower case. The paths are plain
 * text and the test creates none of them. A row expects at most one predicate to hold, so the four
 * kinds exclude one another.
 */
#include <gtest/gtest.h>

#include "core/document/project_file_kind.h"

namespace tavrosen::core::project_file {
namespace {

TEST(ProjectFileKind, DecidedByTheCaseFoldedExtensionAlone) {
    // A name that is nothing but .vexor has no extension, as in std::filesystem. In show.vexor.bak
    // the last dot decides, and in dir.vexor/show.txt the folder's extension counts for nothing.
    const struct {
        const char* path;
        bool native, legacy, native_archive, legacy_archive;
    } cases[] = {
        {"show.vexor", true, false, false, false},
        {"SHOW.VEXOR", true, false, false, false},
        {"/a/b/show.Vexor", true, false, false, false},
        {"show.vexor.bak", false, false, false, false},
        {".vexor", false, false, false, false},
        {"show.", false, false, false, false},
        {"show", false, false, false, false},
        {"", false, false, false, false},
        {"/some/folder/", false, false, false, false},
        {"old.tavrosen", false, true, false, false},
        {"old.TAVROSEN", false, true, false, false},
        {"pack.vexorpack", false, false, true, false},
        {"pack.VexorPack", false, false, true, false},
        {"old.tva", false, false, false, true},
        {"old.TVA", false, false, false, true},
        {"dir.vexor/show.txt", false, false, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_native_project(c.path), c.native) << c.path;
        EXPECT_EQ(is_legacy_project(c.path), c.legacy) << c.path;
        EXPECT_EQ(is_native_archive(c.path), c.native_archive) << c.path;
        EXPECT_EQ(is_legacy_archive(c.path), c.legacy_archive) << c.path;
    }
}

TEST(ProjectFileKind, ArchiveKindAcceptsOnlyArchiveNames) {
    EXPECT_EQ(archive_kind("a.vexorpack"), ArchiveKind::Native);
    EXPECT_EQ(archive_kind("A.TVA"), ArchiveKind::Legacy);
    EXPECT_EQ(archive_kind("a.vexor"), std::nullopt);
    EXPECT_EQ(archive_kind("a.zip"), std::nullopt);
    // The numbers are pinned, so putting a new kind before these two fails here.
    EXPECT_EQ(static_cast<int>(ArchiveKind::Native), 0);
    EXPECT_EQ(static_cast<int>(ArchiveKind::Legacy), 1);
}

}  // namespace
}  // namespace tavrosen::core::project_file
