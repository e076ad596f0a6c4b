/*
 * Replaces small files through a temporary sibling that is renamed into place. prepare() does the
 * string work up front and leaves the paths in fixed buffers, so replace() needs only those and a
 * folder descriptor before durable_file::replace_at takes over. The Target travels along as the
 * options' tag, which is how completed() finds the path for the test hook.
 * remove_stale_temporaries() relies on the process id that ends a temporary's name.
 */
#include "app/state_file.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavrosen::state_file {
namespace {

std::atomic<testing::StepHook> g_step_hook{nullptr};

bool copy_into(char (&buffer)[kPathBytes], const std::string& text) {
    // The terminating NUL needs a byte too, so the longest text that fits is 4095 bytes.
    if (text.size() >= kPathBytes) return false;
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return true;
}

void completed(Step step, const void* target) {
    if (testing::StepHook hook = g_step_hook.load(std::memory_order_relaxed))
        hook(step, static_cast<const Target*>(target)->path);
}

}  // namespace

bool prepare(Target& target, const std::filesystem::path& path, const char* temporary_suffix) {
    target = Target{};
    std::filesystem::path folder = path.parent_path();
    if (folder.empty()) folder = ".";
    // Filled separately so that one failed copy leaves the caller's target empty, which replace()
    // refuses with Step::Create.
    Target filled;
    const std::string name = path.filename().string();
    if (path.empty() || name.empty() || !copy_into(filled.path, path.string()) ||
        !copy_into(filled.temporary, path.string() + temporary_suffix) || !copy_into(filled.folder, folder.string()) ||
        !copy_into(filled.name, name) || !copy_into(filled.temporary_name, name + temporary_suffix)) {
        return false;
    }
    target = filled;
    return true;
}

std::string process_temporary_suffix() {
    return ".tmp." + std::to_string(::getpid());
}

void remove_stale_temporaries(const std::filesystem::path& path) {
    namespace fs = std::filesystem;
    const std::string prefix = path.filename().string() + ".tmp.";
    fs::path folder = path.parent_path();
    if (folder.empty()) folder = ".";
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with(prefix) || name.size() == prefix.size()) continue;
        const std::string digits = name.substr(prefix.size());
        // At most nine digits keeps the number within pid_t and std::stol from throwing.
        if (digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 9) continue;
        const long pid = std::stol(digits);
        const bool running = pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
        // Our own id counts as stale, since an earlier process may have had the same number; so
        // this must not run while this process is writing such a temporary.
        if (running && pid != ::getpid()) continue;
        std::error_code rec;
        if (fs::symlink_status(it->path(), rec).type() == fs::file_type::regular ||
            fs::is_symlink(fs::symlink_status(it->path(), rec)))
            fs::remove(it->path(), rec);
    }
}

Step replace(const Target& target, Fill fill, const void* context) {
    if (target.empty()) return Step::Create;
    const int folder = ::open(target.folder, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) return Step::Create;
    durable_file::Options options;
    options.mode = 0600;
    options.exact_mode = true;
    options.completed = completed;
    options.tag = &target;
    const durable_file::Result result =
        durable_file::replace_at(folder, target.temporary_name, target.name, fill, context, options);
    ::close(folder);
    // Set after close(), which may change errno itself.
    errno = result.error;  // for the caller's message
    return result.failed;
}

namespace testing {
void set_step_hook(StepHook hook) {
    g_step_hook.store(hook, std::memory_order_relaxed);
}
}  // namespace testing

}  // namespace tavrosen::state_file
