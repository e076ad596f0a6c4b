/*
 * Uses a file as the gate: present means closed, removed means open. An environment variable
 * carries its path.
 */
#include "support/core_loader_gate.h"

#include <system_error>

#include "core/document/load_gate.h"
#include "support/common_wait.h"
#include "support/common_temp_dir.h"

namespace tavrosen::test {

namespace fs = std::filesystem;

// path_ is declared before env_, so it is ready when env_ reads it.
LoaderGate::LoaderGate(const fs::path& dir) : path_(dir / "gate"), env_(core::load_gate::kVariable, path_.string()) {
    close();
}

LoaderGate::~LoaderGate() { open(); }

void LoaderGate::close() { write_text_file(path_, "closed"); }

void LoaderGate::open() {
    std::error_code ec;
    // An already open gate is no error, and the destructor cannot throw from here.
    fs::remove(path_, ec);
}

fs::path LoaderGate::entered_file() const {
    fs::path entered = path_;
    entered += ".entered";
    return entered;
}

bool LoaderGate::wait_entered(const std::string& item_uuid) const {
    return wait_until([&] { return read_text_file(entered_file()) == item_uuid; });
}

}  // namespace tavrosen::test
