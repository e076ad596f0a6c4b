/*
 * Runs a table of request targets through redact_access_token and compares each result with the
 * text fit for logging.
 */
#include <gtest/gtest.h>

#include <string_view>

#include "net/http/http_message.h"

namespace tavrosen::net {
namespace {

TEST(RedactAccessToken, HidesEveryTokenValueAndNothingElse) {
    struct Case {
        std::string_view target;
        std::string_view logged;
    };
    // An escaped key still counts: %5F is an underscore, and the key stays spelled as sent. An
    // empty value also becomes ***, but a key without = has nothing to hide.
    const Case cases[] = {
        {"/ws", "/ws"},
        {"/api/media?path=/a.wav", "/api/media?path=/a.wav"},
        {"/ws?access_token=secret", "/ws?access_token=***"},
        {"/api/media?path=x&access_token=secret&t=1", "/api/media?path=x&access_token=***&t=1"},
        {"/ws?access_token=a&access_token=b", "/ws?access_token=***&access_token=***"},
        {"/ws?access%5Ftoken=secret", "/ws?access%5Ftoken=***"},
        {"/ws?access_token=", "/ws?access_token=***"},
        {"/ws?my_access_token=x", "/ws?my_access_token=x"},
        {"/ws?access_token", "/ws?access_token"},
    };
    for (const Case& c : cases) EXPECT_EQ(redact_access_token(c.target), c.logged) << c.target;
}

}  // namespace
}  // namespace tavrosen::net
