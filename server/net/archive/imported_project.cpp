// The project file of an import: found at the archive's root, checked,
// and named or converted as a ".vexor" file.

#include "net/archive/imported_project.h"

#include <cerrno>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/util.h"
#include "core/document/json_depth.h"
#include "core/document/legacy_import.h"
#include "core/document/prepared_document.h"
#include "net/archive/archive_detail.h"
#include "net/security.h"

namespace tavrosen::net::project_archive::detail {

namespace fs = std::filesystem;

namespace {

// What the project's schema test reads of a document, built while the
// file streams through the parser: the top-level members (as nulls), and
// of each element of "items" whether it holds "uuid" and "type". A project
// file of 64 MiB costs a few MB here instead of a tree several times its
// size, and a document nested too deeply is refused on the way.
class ProjectSkeleton : public nlohmann::json_sax<nlohmann::json> {
public:
    using json = nlohmann::json;

    // Complete only after sax_parse has returned true. It stays null when the root is an array or
    // a scalar, because only a root object ever fills it.
    const json& skeleton() const { return skeleton_; }
    bool too_deep() const { return too_deep_; }

    // A value's content is dropped. Only its place counts, so every scalar event goes through
    // scalar().
    bool null() override { return scalar(); }
    bool boolean(bool) override { return scalar(); }
    bool number_integer(number_integer_t) override { return scalar(); }
    bool number_unsigned(number_unsigned_t) override { return scalar(); }
    bool number_float(number_float_t, const string_t&) override { return scalar(); }
    bool string(string_t&) override { return scalar(); }
    bool binary(binary_t&) override { return scalar(); }

    bool start_object(std::size_t) override {
        if (!deeper()) return false;
        if (frames_.empty()) {
            skeleton_ = json::object();
            frames_.push_back(Frame::Top);
        } else if (frames_.back() == Frame::Items) {
            // The document {"items":[{"uuid":"a","x":1},5],"v":2} becomes
            // {"items":[{"uuid":null},null],"v":null}.
            skeleton_["items"].push_back(json::object());
            frames_.push_back(Frame::Item);
        } else {
            frames_.push_back(Frame::Other);
        }
        return true;
    }
    bool key(string_t& name) override {
        if (frames_.back() == Frame::Top) {
            top_key_ = name;
            // A repeated top-level key resets its member, so the last one wins. "items" stays null
            // unless start_array() then replaces it.
            skeleton_[name] = nullptr;
        } else if (frames_.back() == Frame::Item && (name == "uuid" || name == "type")) {
            // back() is the object start_object() pushed for this element. Objects nested inside
            // it run under Frame::Other, so their own "uuid" or "type" is not credited to the
            // element.
            skeleton_["items"].back()[name] = nullptr;
        }
        return true;
    }
    bool end_object() override {
        frames_.pop_back();
        return true;
    }
    bool start_array(std::size_t) override {
        if (!deeper()) return false;
        // top_key_ still names the member being read, since keys of nested objects never change
        // it. The Top test keeps arrays deeper inside that member from being taken for the list.
        if (!frames_.empty() && frames_.back() == Frame::Top && top_key_ == "items") {
            skeleton_["items"] = json::array();
            frames_.push_back(Frame::Items);
        } else {
            // An array inside "items" leaves a null placeholder, so that the list keeps one entry
            // per element and the schema test sees that this one is no object.
            if (!frames_.empty() && frames_.back() == Frame::Items) skeleton_["items"].push_back(nullptr);
            frames_.push_back(Frame::Other);
        }
        return true;
    }
    bool end_array() override {
        frames_.pop_back();
        return true;
    }
    // Returning false makes sax_parse report failure by its result instead of an exception.
    bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception&) override { return false; }

private:
    enum class Frame { Top, Items, Item, Other };

    // Members of the top object need nothing here: key() has already entered them as null.
    bool scalar() {
        if (!frames_.empty() && frames_.back() == Frame::Items) skeleton_["items"].push_back(nullptr);
        return true;
    }
    bool deeper() {
        // frames_ holds one frame per open container, so with a limit of 3 the third nested
        // bracket passes and the fourth stops the parse. This must run before the push.
        if (frames_.size() < core::kMaxDocumentDepth) return true;
        too_deep_ = true;
        return false;
    }

    json skeleton_;
    std::vector<Frame> frames_;
    std::string top_key_;
    bool too_deep_ = false;
};

OperationResult validate_json_project(const fs::path& project) {
    std::ifstream in(project, std::ios::binary);
    if (!in) return refuse(Outcome::Invalid, "cannot open archived project");
    std::error_code ec;
    // On failure file_size returns the largest value, which would pass for an oversized file. The
    // ec test, evaluated after the call, prevents that.
    if (fs::file_size(project, ec) > kMaxProjectFileBytes && !ec)
        return refuse(Outcome::OverLimit, "archived project exceeds 64 MiB");
    ProjectSkeleton skeleton;
    if (!nlohmann::json::sax_parse(in, &skeleton)) {
        // A refusal by deeper() and a syntax error both end in false; the flag tells them apart.
        if (skeleton.too_deep()) {
            return refuse(Outcome::Invalid,
                          fmt::format("archived project is nested deeper than {} levels", core::kMaxDocumentDepth));
        }
        return refuse(Outcome::Invalid, "archived project is not valid JSON");
    }
    if (!core::project_file::is_client_document(skeleton.skeleton())) {
        return refuse(Outcome::Invalid, "archived project has an unsupported schema");
    }
    return success();
}

// Gives the project file the name stem + ".vexor" (Show.VEXOR becomes
// Show.vexor) in two exclusive steps within the staging folder.
OperationResult canonicalize_project_name(const fs::path& staging, fs::path& project) {
    // stem() drops only the last extension: "a.b.VEXOR" becomes "a.b.vexor".
    const std::string canonical_name =
        project.stem().string() + std::string(core::project_file::kNativeProjectExtension);
    if (project.filename() == canonical_name) return success();
    // Where names differing only in case mean the same file, the project itself would occupy the
    // target. The random name in between avoids that.
    const fs::path intermediate = staging / fmt::format(".canonicalize-{}.part", security::random_hex_token(16));
    const fs::path target = staging / canonical_name;
    std::error_code ec;
    if (!util::rename_exclusive(project, intermediate, ec)) {
        return refuse(Outcome::Failed, "cannot canonicalize archived project name");
    }
    if (!util::rename_exclusive(intermediate, target, ec)) {
        // Puts the old name back as far as possible. project is still unchanged here, so it names
        // the restored file.
        util::rename_exclusive(intermediate, project, ec);
        return refuse(Outcome::Failed, "cannot canonicalize archived project name");
    }
    project = target;
    return success();
}

OperationResult convert_legacy_project(const fs::path& staging, const fs::path& legacy, const fs::path& destination,
                                       fs::path& project) {
    core::project_file::PreparedDocument prepared;
    std::string error;
    if (!core::project_file::read_legacy_project(legacy, prepared, error)) return refuse(Outcome::Invalid, error);
    // The document must name the final folder, since staging is only a temporary path that is
    // renamed to the destination on publishing.
    prepared.document["folderPath"] = destination.string();
    const fs::path target =
        staging / (legacy.stem().string() + std::string(core::project_file::kNativeProjectExtension));
    std::error_code ec;
    if (!core::project_file::write_new_canonical_project(target, prepared.document, ec)) {
        // The category is compared too, because an error number has its errno meaning only there.
        const bool taken = ec.value() == EEXIST && ec.category() == std::generic_category();
        return refuse(taken ? Outcome::DestinationTaken : Outcome::Failed,
                      "cannot create canonical project from legacy archive");
    }
    // Removed only once the new file is written. remove() returns false without an error when the
    // file was already missing, which also counts as a failure.
    if (!fs::remove(legacy, ec) || ec) return refuse(Outcome::Failed, "cannot remove staged legacy project");
    project = target;
    return success();
}

}  // namespace

OperationResult find_root_project(const fs::path& staging, core::project_file::ArchiveKind kind,
                                  const fs::path& destination, fs::path& project) {
    std::vector<fs::path> native;
    std::vector<fs::path> legacy;
    std::error_code ec;
    // Only the root is listed, so a project file in a subfolder is not counted. increment(ec)
    // reports errors without throwing.
    for (fs::directory_iterator it(staging, ec), end; !ec && it != end; it.increment(ec)) {
        // The link itself is examined, not its target, so a link to a project file is skipped.
        const fs::file_status status = it->symlink_status(ec);
        // Leaves before increment() can overwrite the error that is tested after the loop.
        if (ec) break;
        if (!fs::is_regular_file(status)) continue;
        if (core::project_file::is_native_project(it->path())) native.push_back(it->path());
        if (core::project_file::is_legacy_project(it->path())) legacy.push_back(it->path());
    }
    if (ec) return refuse(Outcome::Failed, "cannot inspect imported archive");
    if (kind == core::project_file::ArchiveKind::Native) {
        // Show.vexor beside Old.tavrosen is refused as well: a mix of both kinds leaves open which
        // one is the project.
        if (native.size() != 1 || !legacy.empty()) {
            return refuse(Outcome::Invalid, "native archive must contain exactly one root .vexor project");
        }
        project = native.front();
        // The content is checked before the rename, and only read: a native document keeps its own
        // folderPath, and destination goes unused on this path.
        if (OperationResult valid = validate_json_project(project); !valid.ok()) return valid;
        return canonicalize_project_name(staging, project);
    }
    if (legacy.size() != 1 || !native.empty()) {
        return refuse(Outcome::Invalid, "legacy archive must contain exactly one root .tavrosen project");
    }
    return convert_legacy_project(staging, legacy.front(), destination, project);
}

}  // namespace tavrosen::net::project_archive::detail
