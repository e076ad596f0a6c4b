/*
 * Runs each JSON number reader over a table of small bodies and compares what comes back, value or
 * exception text, with an expected prefix. One helper parses the body, calls the reader through a
 * lambda that fixes the member name and the fallback, and folds both outcomes into one string, so
 * a row states a result and an error in the same way. The readers differ in where they truncate,
 * clamp or throw, and the rows sit on both sides of those limits. Converters that take a bare JSON
 * value are called directly beside the tables.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "net/json_numbers.h"

namespace tavrosen::net {
namespace {

using nlohmann::json;

// What each member read makes of a body: the value, or the error it raises.
struct Case {
    const char* body;
    // Compared as a prefix, so "7" would also accept "70", and an empty string would match any
    // outcome.
    const char* expect;  // the value as text, or the start of the error text
};

template <typename Read>
void check_table(const char* what, Read read, std::initializer_list<Case> cases) {
    for (const Case& c : cases) {
        std::string got;
        try {
            // Parsing happens inside the try, so a malformed body shows up as a mismatch in its
            // own row. The reader's return type picks the to_string overload: integers print
            // exactly, float and double with six decimals, so -6.5 becomes "-6.500000" and matches
            // "-6.5".
            got = std::to_string(read(json::parse(c.body)));
        } catch (const std::exception& e) {
            got = e.what();
        }
        // substr clamps to the length of got, so an outcome shorter than expected fails the
        // comparison instead of throwing.
        EXPECT_EQ(got.substr(0, std::string(c.expect).size()), c.expect) << what << " " << c.body << " gave " << got;
    }
}

TEST(JsonNumbers, IntegerTargetsRefuseNumbersTheyCannotHold) {
    // The fallback 7 stands in for an absent member but not for null, which is a type error.
    // Fractions are cut toward zero. As a double, -9.2233720368547758e18 is exactly -2^63 and
    // fits, while the same number without the sign is one past the largest int64.
    check_table("int64", [](const json& b) { return int64_or(b, "in_ms", 7); },
                {
                    {R"({})", "7"},
                    {R"({"in_ms": 250})", "250"},
                    {R"({"in_ms": 250.9})", "250"},
                    {R"({"in_ms": -250.9})", "-250"},
                    // The library itself refuses a boolean for a 64-bit target only.
                    {R"({"in_ms": true})", "[json.exception.type_error.302]"},
                    {R"({"in_ms": 9223372036854775807})", "9223372036854775807"},
                    {R"({"in_ms": -9223372036854775808})", "-9223372036854775808"},
                    {R"({"in_ms": 9223372036854775808})", "in_ms is out of range"},
                    {R"({"in_ms": 18446744073709551615})", "in_ms is out of range"},
                    {R"({"in_ms": -9.2233720368547758e18})", "-9223372036854775808"},
                    {R"({"in_ms": 9.2233720368547758e18})", "in_ms is out of range"},
                    {R"({"in_ms": 1e30})", "in_ms is out of range"},
                    {R"({"in_ms": -1e30})", "in_ms is out of range"},
                    {R"({"in_ms": "5"})", "[json.exception.type_error.302]"},
                    {R"({"in_ms": null})", "[json.exception.type_error.302]"},
                    {R"([1])", "[json.exception.type_error.306]"},
                });
    // The fraction is dropped before the range is judged, so 2147483647.9 still fits. 4294967297
    // is 2^32 + 1 and would turn into 1 under a plain narrowing cast, hence the check on the wide
    // value.
    check_table("int32", [](const json& b) { return int32_or(b, "fps", 4); },
                {
                    {R"({"fps": 2147483647.9})", "2147483647"},
                    {R"({"fps": -2147483648.9})", "-2147483648"},
                    {R"({"fps": 2147483648.0})", "fps is out of range"},
                    {R"({"fps": -2147483649.0})", "fps is out of range"},
                    {R"({"fps": 4294967297})", "fps is out of range"},
                    {R"({"fps": -2147483649})", "fps is out of range"},
                    {R"({"fps": true})", "1"},
                });
    // The fallback is the largest uint32, which would come back changed if it passed through a
    // signed 32-bit type. -0.5 is cut to 0 and accepted, but -1.0 is still negative after the cut
    // and is refused.
    check_table("uint32", [](const json& b) { return uint32_or(b, "lane", 4294967295u); },
                {
                    {R"({})", "4294967295"},
                    {R"({"lane": -0.5})", "0"},
                    {R"({"lane": 4294967295.5})", "4294967295"},
                    {R"({"lane": 4294967295})", "4294967295"},
                    {R"({"lane": -1})", "lane is out of range"},
                    {R"({"lane": 4294967296})", "lane is out of range"},
                    {R"({"lane": -1.0})", "lane is out of range"},
                    {R"({"lane": 4294967296.0})", "lane is out of range"},
                    {R"({"lane": 1e10})", "lane is out of range"},
                });
    // 1.8446744073709552e19 is 2^64 as a double, one more than the largest uint64. A plain cast of
    // -1 would give that largest value, so the sign has to be looked at first.
    check_table("uint64", [](const json& b) { return uint64_or(b, "size", 9); },
                {
                    {R"({})", "9"},
                    {R"({"size": 18446744073709551615})", "18446744073709551615"},
                    {R"({"size": 1.5})", "1"},
                    {R"({"size": -1})", "size is out of range"},
                    {R"({"size": 1.8446744073709552e19})", "size is out of range"},
                    {R"({"size": "5"})", "[json.exception.type_error.302]"},
                });
}

TEST(JsonNumbers, DoublesTakeEveryNumber) {
    // 2^64 - 1 has no exact double and rounds up to 2^64, which is why the expected text ends in
    // 616. For 1e300 the first ten of its 301 digits are enough.
    check_table("double", [](const json& b) { return double_or(b, "seconds", 0.5); },
                {
                    {R"({})", "0.5"},
                    {R"({"seconds": -2.5})", "-2.5"},
                    {R"({"seconds": 12})", "12.0"},
                    {R"({"seconds": 18446744073709551615})", "18446744073709551616.0"},
                    {R"({"seconds": 1e300})", "1000000000"},
                    {R"({"seconds": "5"})", "[json.exception.type_error.302]"},
                    {R"([1])", "[json.exception.type_error.306]"},
                });
}

TEST(JsonNumbers, GainsMustStayFiniteAsFloats) {
    // The limit is the largest float, about 3.4028e38: 3.4e38 fits, and 3.5e38 would become
    // infinity. The long digits for 1e30 are the nearest float written out in full.
    check_table("gain", [](const json& b) { return gain_db_or(b, "db", 0.0f); },
                {
                    {R"({})", "0.0"},
                    {R"({"db": -6.5})", "-6.5"},
                    {R"({"db": 1e30})", "1000000015047466219876688855040"},
                    {R"({"db": 3.4e38})", "3399999952"},
                    {R"({"db": 3.5e38})", "db is out of range"},
                    {R"({"db": -1e300})", "db is out of range"},
                    {R"({"db": 12})", "12.0"},
                    {R"({"db": "loud"})", "[json.exception.type_error.302]"},
                });
    EXPECT_EQ(to_gain_db(json(-3), "delta"), -3.0f);
    EXPECT_THROW(to_gain_db(json(1e39), "delta"), NumberOutOfRange);
    // A try block rather than EXPECT_THROW, because the message is checked as well as the type.
    // 1e19 lies above the int64 maximum of about 9.22e18.
    try {
        to_int64(json(1e19), "fade_ms");
        ADD_FAILURE();
    } catch (const NumberOutOfRange& e) {
        EXPECT_STREQ(e.what(), "fade_ms is out of range");
    }
}

TEST(JsonNumbers, FadesAreNeverNegativeAndAtMostADay) {
    // Too long a fade is cut to 86400000 ms (24 * 60 * 60 * 1000), even when the number exceeds
    // int64, while a negative one is an error. The sign is judged before the fraction is dropped,
    // or -0.5 would pass as 0; -0.0 is not below zero and passes.
    check_table("fade", [](const json& b) { return fade_ms_or(b, "in_ms", 0); },
                {
                    {R"({})", "0"},
                    {R"({"in_ms": 250.9})", "250"},
                    {R"({"in_ms": -0.0})", "0"},
                    {R"({"in_ms": 86400000})", "86400000"},
                    {R"({"in_ms": 86400000.5})", "86400000"},
                    {R"({"in_ms": 86400001})", "86400000"},
                    {R"({"in_ms": 1e15})", "86400000"},
                    {R"({"in_ms": 1e300})", "86400000"},
                    {R"({"in_ms": 9223372036854775807})", "86400000"},
                    {R"({"in_ms": 18446744073709551615})", "86400000"},
                    {R"({"in_ms": -1})", "in_ms must not be negative"},
                    {R"({"in_ms": -0.5})", "in_ms must not be negative"},
                    {R"({"in_ms": -9223372036854775808})", "in_ms must not be negative"},
                    {R"({"in_ms": -1e300})", "in_ms must not be negative"},
                    {R"({"in_ms": "5"})", "[json.exception.type_error.302]"},
                    {R"([1])", "[json.exception.type_error.306]"},
                });
    EXPECT_EQ(to_fade_ms(json(200), "fade: in_ms"), 200);
    EXPECT_THROW(to_fade_ms(json(-50), "fade: in_ms"), NumberOutOfRange);
}

}  // namespace
}  // namespace tavrosen::net
