/*
 * Checks when a missing tool fails a test rather than skipping it, which turns on the CI
 * environment variable. Each case holds a CiVariable for its scope, so the process environment is
 * back as it was before the next case runs.
 */
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "support/common_missing_tool.h"

namespace {

// Sets CI for one scope and puts back what was there.
class CiVariable {
public:
    explicit CiVariable(const char* value) {
        // Copied into a string before setenv, which may overwrite the storage getenv points to; an
        // empty optional means the variable was unset.
        if (const char* old = std::getenv("CI"); old != nullptr) old_ = old;
        if (value != nullptr) ::setenv("CI", value, 1);
        else ::unsetenv("CI");
    }
    ~CiVariable() {
        if (old_) ::setenv("CI", old_->c_str(), 1);
        else ::unsetenv("CI");
    }
    CiVariable(const CiVariable&) = delete;
    CiVariable& operator=(const CiVariable&) = delete;

private:
    std::optional<std::string> old_;
};

TEST(MissingTool, FailsUnderCiAndSkipsElsewhere) {
    struct Row {
        const char* ci;
        bool fails;
    };
    for (const Row& row : {Row{nullptr, false}, Row{"", false}, Row{"0", false}, Row{"false", false},
                           Row{"true", true}, Row{"1", true}}) {
        const CiVariable ci(row.ci);
        EXPECT_EQ(tavrosen::test::missing_tool_fails(), row.fails) << (row.ci ? row.ci : "(unset)");
    }
}

// Wrapped in a free function because EXPECT_FATAL_FAILURE runs its statement where the test's
// locals are out of reach.
void skip_for_missing_tool() { VEXOR_SKIP_MISSING_TOOL("frobnicate is not installed"); }

TEST(MissingTool, MacroFailsTheTestUnderCi) {
    const CiVariable ci("true");
    EXPECT_FATAL_FAILURE(skip_for_missing_tool(), "frobnicate is not installed");
}

}  // namespace
