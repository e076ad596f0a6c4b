#pragma once

// What the files of the archive code share among themselves; nothing
// outside net/archive/ includes this.

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include <zip.h>

#include "net/archive/project_archive.h"

namespace tavrosen::net::project_archive::detail {

inline OperationResult refuse(Outcome outcome, std::string error) { return OperationResult{outcome, std::move(error)}; }

inline OperationResult success() { return OperationResult{Outcome::Done, {}}; }

inline bool is_lower_hex(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// prefix + 64 lower-case hex digits + ".part": an unfinished upload or export.
inline bool is_unfinished_transfer_name(std::string_view name, std::string_view prefix) {
    constexpr std::string_view kSuffix = ".part";
    if (name.size() != prefix.size() + 64 + kSuffix.size()) return false;
    return name.starts_with(prefix) && name.ends_with(kSuffix) && is_lower_hex(name.substr(prefix.size(), 64));
}

// Owns an open libzip archive: discarded (nothing written) unless closed.
class ZipHandle {
public:
    ZipHandle() = default;
    explicit ZipHandle(zip_t* archive) : archive_(archive) {}
    ~ZipHandle() {
        if (archive_ != nullptr) zip_discard(archive_);
    }
    ZipHandle(const ZipHandle&) = delete;
    ZipHandle& operator=(const ZipHandle&) = delete;

    zip_t* get() const { return archive_; }
    explicit operator bool() const { return archive_ != nullptr; }
    // Writes the archive; on failure the error text is returned and the
    // archive stays open, unchanged.
    bool try_close(std::string& error) {
        if (zip_close(archive_) == 0) {
            archive_ = nullptr;
            return true;
        }
        error = zip_strerror(archive_);
        return false;
    }
    // The errno of the last failure, 0 when it was no system error.
    int system_error() const {
        zip_error_t* error = zip_get_error(archive_);
        return zip_error_system_type(error) == ZIP_ET_SYS ? zip_error_code_system(error) : 0;
    }
    // The same, but a failure discards the archive.
    bool close(std::string& error) {
        zip_t* archive = std::exchange(archive_, nullptr);
        if (zip_close(archive) == 0) return true;
        error = zip_strerror(archive);
        zip_discard(archive);
        return false;
    }

private:
    zip_t* archive_ = nullptr;
};

}  // namespace tavrosen::net::project_archive::detail
