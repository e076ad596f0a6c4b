#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "net/http/http_message.h"

namespace tavrosen::net {

// The boundary of a "multipart/..." Content-Type; empty for any other type
// or when it names none.
std::string multipart_boundary(std::string_view content_type);

// A parameter of a header value such as Content-Disposition
// (`form-data; name="f"; filename="a.wav"`), unquoted; nothing when absent.
std::optional<std::string> header_parameter(std::string_view value, std::string_view name);

// A body that does not follow the multipart framing.
class MultipartError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Splits a multipart body fed in pieces of any size into parts, handing
// each part's headers and then its bytes to the sink as they arrive, so a
// part never has to fit in memory. Memory stays at the boundary length plus
// the largest header block (at most kMaxPartHeaderBytes).
class MultipartParser {
public:
    class Sink {
    public:
        virtual ~Sink() = default;
        virtual void begin_part(const HeaderList& headers) = 0;
        virtual void part_data(std::string_view bytes) = 0;
        virtual void end_part() = 0;
    };

    static constexpr std::size_t kMaxPartHeaderBytes = 16384;

    MultipartParser(std::string_view boundary, Sink& sink);

    // Throws MultipartError on a framing fault; whatever the sink throws
    // passes through.
    void feed(std::string_view bytes);
    // The body has ended. Throws MultipartError when it ended inside a part.
    void finish();

    std::size_t part_count() const { return parts_; }

private:
    enum class State { Preamble, AfterDelimiter, Headers, Data, Epilogue };

    bool step();
    void parse_header_line(std::string_view line);

    Sink& sink_;
    std::string delimiter_;  // CRLF "--" boundary
    State state_ = State::Preamble;
    std::string pending_;    // bytes not yet consumed
    std::size_t header_bytes_ = 0;
    HeaderList headers_;
    std::size_t parts_ = 0;
};

}  // namespace tavrosen::net
