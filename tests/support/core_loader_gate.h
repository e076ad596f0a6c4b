#pragma once

#include <filesystem>
#include <string>

#include "support/core_show_media.h"

namespace tavrosen::test {

// The loader gate of a test: while closed, every item load of the loader
// and the background mirror announces its item in "<gate>.entered" and
// waits. Opened again when it goes.
class LoaderGate {
public:
    explicit LoaderGate(const std::filesystem::path& dir);
    ~LoaderGate();
    LoaderGate(const LoaderGate&) = delete;
    LoaderGate& operator=(const LoaderGate&) = delete;

    void close();
    void open();
    std::filesystem::path entered_file() const;
    // Waits until the last load to enter announced this item.
    bool wait_entered(const std::string& item_uuid) const;

private:
    std::filesystem::path path_;
    ScopedEnv env_;
};

}  // namespace tavrosen::test
