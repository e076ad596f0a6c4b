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

// A spooled request body as a stream, read in blocks with pread.
class SpoolBuffer : public std::streambuf {
public:
    explicit SpoolBuffer(const FileSpan& span) : span_(span), block_(1u << 20) {}

protected:
    int_type underflow() override {
        if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
        if (done_ >= span_.length) return traits_type::eof();
        const std::uint64_t want = std::min<std::uint64_t>(span_.length - done_, block_.size());
        ssize_t got = 0;
        do {
            got = ::pread(span_.fd->get(), block_.data(), static_cast<std::size_t>(want),
                          static_cast<off_t>(span_.offset + done_));
        } while (got < 0 && errno == EINTR);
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

}  // namespace

nlohmann::json parse_json_body(const Request& request) {
    if (!request.body_file) return parse_json_body(std::string_view(request.body));
    core::JsonDepthScan scan(core::kMaxRequestDepth);
    read_request_body(request, [&scan](std::string_view piece) {
        if (!scan.feed(piece)) throw core::JsonTooDeep(core::kJsonTooDeepText);
    });
    SpoolBuffer buffer(*request.body_file);
    std::istream in(&buffer);
    in.exceptions(std::ios::badbit);
    return nlohmann::json::parse(in);
}

bool is_bad_input(const std::exception& error) {
    // NumberOutOfRange is a std::out_of_range; core::JsonTooDeep a std::invalid_argument.
    return dynamic_cast<const nlohmann::json::exception*>(&error) != nullptr ||
           dynamic_cast<const std::invalid_argument*>(&error) != nullptr ||
           dynamic_cast<const std::out_of_range*>(&error) != nullptr ||
           dynamic_cast<const MultipartError*>(&error) != nullptr;
}

Reply bad_input_reply(const std::exception& error, const BadInputReply& how) {
    if (!how.origin.empty()) Logger::error("{} threw: {}", how.origin, error.what());
    const bool library = dynamic_cast<const nlohmann::json::exception*>(&error) != nullptr;
    return json_err(library ? how.library_error_status : 400, error.what());
}

}  // namespace tavrosen::net
