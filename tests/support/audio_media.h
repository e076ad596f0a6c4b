#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tavrosen::audio::testing {

// A fresh directory under the system temporary directory, removed with its
// contents when the object goes.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "vexor-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

}  // namespace tavrosen::audio::testing
