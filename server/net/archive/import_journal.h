#pragma once

#include <filesystem>

namespace tavrosen::net::project_archive::detail {

// The import journal: one small file per staging folder in use, naming it,
// so that the start-up after a kill can find and remove it
// (sweep_interrupted_imports). A note lives as long as this object; nothing
// is noted while the journal is unset, or when the note cannot be written.
class JournalNote {
public:
    explicit JournalNote(const std::filesystem::path& staging);
    ~JournalNote();
    JournalNote(const JournalNote&) = delete;
    JournalNote& operator=(const JournalNote&) = delete;

private:
    std::filesystem::path note_;
};

}  // namespace tavrosen::net::project_archive::detail
