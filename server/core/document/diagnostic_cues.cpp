/*
 * Names the staging folder for diagnostic clips and tests whether a path lies below a given
 * folder; a path that cannot be resolved counts as outside.
 */
#include "core/document/diagnostic_cues.h"

#include "base/util.h"

namespace tavrosen::core {

namespace fs = std::filesystem;

fs::path diagnostics_staging_folder(std::error_code& ec) { return util::private_temp_folder("vexor-diagnostics", ec); }

bool lies_inside_folder(const fs::path& path, const fs::path& folder) {
    if (path.empty() || folder.empty() || !path.has_filename()) return false;
    const fs::path name = path.filename();
    // Without this, "stage/.." would pass: its parent part resolves to stage, though the whole
    // path names the folder above.
    if (name == "." || name == "..") return false;
    std::error_code ec;
    const fs::path absolute = fs::absolute(path, ec);
    if (ec) return false;
    const fs::path parent = fs::canonical(absolute.parent_path(), ec);
    if (ec) return false;
    const fs::path root = fs::canonical(folder, ec);
    if (ec) return false;
    // Component by component, so "/tmp/stage-1" is not inside "/tmp/stage".
    auto p = parent.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p)
        if (p == parent.end() || *p != *r) return false;
    return true;
}

}  // namespace tavrosen::core
