#pragma once

#include <optional>
#include <string>

namespace tavrosen::test {

// Sets an environment variable for the life of the object, then puts back
// what was there (or unsets it). Not for tests that run threads while it
// changes: the environment is process-wide.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::string& value);
    ~ScopedEnv();

    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> previous_;
};

}  // namespace tavrosen::test
