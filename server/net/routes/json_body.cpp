/*
 * Parses request bodies and turns what goes wrong into replies. A body in memory goes straight to
 * the bounded parser; a spooled one passes the depth scan first and is then read again through
 * SpoolBuffer, so no value is built from a document that is too deep. is_bad_input decides whether
 * an exception is the client's doing and bad_input_reply answers it, while mistyped_member_text
 * matches the library's message against the body to name the member at fault.
 */
#include "net/routes/json_body.h"

#include <unistd.h>

#include <cerrno>
#include <istream>
#include <stdexcept>
#include <streambuf>
#include <vector>

#include "base/logger.h"
#include "base/unique_fd.h"
#include "net/http/multipart.h"

namespace tavrosen::net {
namespace {

using nlohmann::json;

// A spooled request body as a stream, read in blocks with pread.
class SpoolBuffer : public std::streambuf {
public:
    // Reads in blocks of 1 MiB. The block keeps its size for good, because the stream's get area
    // points into it.
    explicit SpoolBuffer(const FileSpan& span) : span_(span), block_(1u << 20) {}

protected:
    int_type underflow() override {
        if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
        // The end is set by the span's length, not by the end of the file, since the body may be
        // only a part of it.
        if (done_ >= span_.length) return traits_type::eof();
        const std::uint64_t want = std::min<std::uint64_t>(span_.length - done_, block_.size());
        ssize_t got = 0;
        do {
            // pread leaves the descriptor's file position alone. A short read does no harm: done_
            // grows by what arrived, and the next call asks for the rest.
            got = ::pread(span_.fd->get(), block_.data(), static_cast<std::size_t>(want),
                          static_cast<off_t>(span_.offset + done_));
        } while (got < 0 && errno == EINTR);
        // Zero means the file ended before the promised length. It is thrown like a read error, so
        // a cut-off body does not pass for a complete one.
        if (got <= 0) throw std::runtime_error("cannot read the stored request body");
        done_ += static_cast<std::uint64_t>(got);
        setg(block_.data(), block_.data(), block_.data() + got);
        return traits_type::to_int_type(*gptr());
    }

private:
    FileSpan span_;
    std::vector<char> block_;
    std::uint64_t done_ = 0;
};

// Both views point into the text given to mismatch_of, which has to outlive them.
struct TypeMismatch {
    std::string_view wanted;
    std::string_view found;
};

// What a type error of the library wanted and found, from its text: "type
// must be number, but is string"; "cannot use value() with array" and the
// like want an object (a numeric operator[] an array).
std::optional<TypeMismatch> mismatch_of(std::string_view text) {
    constexpr std::string_view kMust = "type must be ";
    constexpr std::string_view kBut = ", but is ";
    if (const auto must = text.find(kMust); must != std::string_view::npos) {
        const std::string_view rest = text.substr(must + kMust.size());
        const auto but = rest.find(kBut);
        if (but == std::string_view::npos) return std::nullopt;
        return TypeMismatch{rest.substr(0, but), rest.substr(but + kBut.size())};
    }
    constexpr std::string_view kWith = " with ";
    const bool keyed = text.find("cannot use value() with ") != std::string_view::npos ||
                       text.find("cannot use at() with ") != std::string_view::npos ||
                       text.find("with a string argument with ") != std::string_view::npos;
    const bool indexed = text.find("with a numeric argument with ") != std::string_view::npos;
    if (!keyed && !indexed) return std::nullopt;
    // Searches from the end because the phrase can hold " with " twice: "with a string argument
    // with array" has to give "array".
    return TypeMismatch{indexed ? "array" : "object", text.substr(text.rfind(kWith) + kWith.size())};
}

// The names of the values of type found below value, in key order,
// as a client writes them ("item.duration", "index[1]"); at most limit + 1.
void collect_of_type(const json& value, std::string_view found, const std::string& name, std::size_t limit,
                     std::vector<std::string>& names) {
    // Stops at limit + 1 rather than limit, as the surplus name tells the caller that there are
    // more than it lists.
    if (names.size() > limit) return;
    if (!name.empty() && value.type_name() == found) names.push_back(name);
    if (value.is_object()) {
        for (const auto& [key, member] : value.items())
            collect_of_type(member, found, name.empty() ? key : name + "." + key, limit, names);
    } else if (value.is_array()) {
        std::size_t index = 0;
        for (const json& element : value)
            collect_of_type(element, found, name + "[" + std::to_string(index++) + "]", limit, names);
    }
}

std::string_view article(std::string_view type) {
    return type == "object" || type == "array" ? "an " : "a ";
}

}  // namespace

std::optional<std::string> mistyped_member_text(const json& body, const json::type_error& error) {
    const std::optional<TypeMismatch> mismatch = mismatch_of(error.what());
    if (!mismatch) return std::nullopt;
    const std::string wanted = std::string(article(mismatch->wanted)) + std::string(mismatch->wanted);
    // For a body of [1] read with value(), an object was wanted and an array found, which is the
    // body itself, so it is blamed before any member is searched for.
    if (mismatch->wanted == "object" && body.type_name() == mismatch->found) return "the body must be a JSON object";
    constexpr std::size_t kListed = 3;
    std::vector<std::string> names;
    collect_of_type(body, mismatch->found, "", kListed, names);
    if (names.empty()) return std::nullopt;
    if (names.size() == 1) return names.front() + " must be " + wanted;
    std::string listed = "one of " + names.front();
    // With strings in a, b, c and d where a number is wanted, the text becomes "one of a, b, c,
    // ... must be a number".
    for (std::size_t i = 1; i < names.size() && i < kListed; ++i) listed += ", " + names[i];
    if (names.size() > kListed) listed += ", ...";
    return listed + " must be " + wanted;
}

nlohmann::json parse_json_body(const Request& request) {
    if (!request.body_file) return parse_json_body(std::string_view(request.body));
    core::JsonDepthScan scan(core::kMaxRequestDepth);
    read_request_body(request, [&scan](std::string_view piece) {
        if (!scan.feed(piece)) throw core::JsonTooDeep(core::kJsonTooDeepText);
    });
    SpoolBuffer buffer(*request.body_file);
    std::istream in(&buffer);
    // An istream catches what its buffer throws and only sets badbit, unless badbit is in its
    // exception mask. With it there, a failed read comes out as an exception instead of looking
    // like the end of the input.
    in.exceptions(std::ios::badbit);
    return core::parse_scanned_json(in);
}

// The plain std::runtime_error that SpoolBuffer throws matches none of these types, so it stays a
// server fault.
bool is_bad_input(const std::exception& error) {
    // NumberOutOfRange is a std::out_of_range; core::JsonTooDeep a std::invalid_argument.
    return dynamic_cast<const nlohmann::json::exception*>(&error) != nullptr ||
           dynamic_cast<const std::invalid_argument*>(&error) != nullptr ||
           dynamic_cast<const std::out_of_range*>(&error) != nullptr ||
           dynamic_cast<const MultipartError*>(&error) != nullptr;
}

Reply bad_input_reply(const std::exception& error, const BadInputReply& how) {
    if (!how.origin.empty()) Logger::error("{} threw: {}", how.origin, error.what());
    // Only the library's own exceptions take the route's status. A MistypedMember is a
    // std::invalid_argument and gets 400 even where that status is 500.
    const bool library = dynamic_cast<const nlohmann::json::exception*>(&error) != nullptr;
    return json_err(library ? how.library_error_status : 400, error.what());
}

}  // namespace tavrosen::net
