#pragma once

#include <filesystem>
#include <string>

namespace tavrosen::test {

// A fresh directory under the system temporary directory, removed with
// everything in it when the object goes away.
class TempDir {
public:
    TempDir();
    ~TempDir();

    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Whole file as text; empty when it cannot be read.
std::string read_text_file(const std::filesystem::path& path);

// Replaces the file's contents (creating it and missing folders).
void write_text_file(const std::filesystem::path& path, const std::string& text);

}  // namespace tavrosen::test
