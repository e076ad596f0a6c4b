#pragma once

#include <filesystem>
#include <string>

namespace tavrosen {

// What the pidfile tells a launcher about the running server.
struct PidfileContent {
    std::string access_token;
    std::string instance_token;
    long long pid = 0;
    int port = 0;
    long long started_at = 0;  // whole seconds since the Unix epoch
};

// The pidfile at one path (empty: no pidfile). Both operations never throw.
class Pidfile {
public:
    Pidfile(std::filesystem::path path, PidfileContent content);

    // Replaces the file in one step through a temporary sibling created
    // exclusively (mode 0600); a failure is one warning. A file that names
    // another server still running (its pid runs this executable, or its
    // port has a listener) is left alone. True when the file now names us.
    bool write() const;

    // Deletes the file only while it still names this process.
    void remove() const;

    // The file's text: two-space indented JSON, no final newline.
    static std::string render(const PidfileContent& content);

private:
    bool names_other_live_server() const;

    std::filesystem::path path_;
    PidfileContent content_;
};

}  // namespace tavrosen
