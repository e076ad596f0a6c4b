/*
 * Splits a multipart body that arrives in pieces of any size into parts and hands them to a sink.
 * multipart_boundary takes the boundary from the content type, and a parser is built with it;
 * feed() then appends bytes to pending_ and runs step() until it needs more, and finish() checks
 * the end once the body is complete. step() moves from preamble to delimiter, headers and data,
 * then back to the delimiter for a further part, until a closing delimiter leads to the epilogue,
 * whose bytes are dropped.
 */
#include "net/http/multipart.h"

namespace tavrosen::net {
namespace {

constexpr std::string_view kCrlf = "\r\n";
// RFC 2046 allows at most 70 characters.
constexpr std::size_t kMaxBoundaryLength = 70;

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// The parameters after the first ';' of a header value: name=token or
// name="quoted string"; names compare without regard to case.
std::optional<std::string> find_parameter(std::string_view value, std::string_view wanted) {
    std::size_t i = value.find(';');
    while (i != std::string_view::npos && i < value.size()) {
        ++i;  // past ';'
        while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
        // A piece without '=' is skipped: in "x; flag; name=a" the search stops at the ';' after
        // flag, and the loop goes on from there.
        const std::size_t eq = value.find_first_of("=;", i);
        if (eq == std::string_view::npos || value[eq] == ';') {
            i = eq;
            continue;
        }
        const std::string_view name = trim(value.substr(i, eq - i));
        std::size_t j = eq + 1;
        while (j < value.size() && (value[j] == ' ' || value[j] == '\t')) ++j;
        std::string parsed;
        if (j < value.size() && value[j] == '"') {
            ++j;
            while (j < value.size() && value[j] != '"') {
                // Browsers send Windows paths with bare backslashes: only an
                // escaped quote is unescaped.
                if (value[j] == '\\' && j + 1 < value.size() && value[j + 1] == '"') ++j;
                parsed.push_back(value[j++]);
            }
            if (j < value.size()) ++j;  // closing quote
            // Searching from behind the closing quote keeps a ';' inside the quotes in the value:
            // form-data; name="a;b" gives a;b.
            i = value.find(';', j);
        } else {
            const std::size_t end = value.find(';', j);
            parsed = std::string(trim(value.substr(j, end == std::string_view::npos ? std::string_view::npos : end - j)));
            i = end;
        }
        if (iequals(name, wanted)) return parsed;
    }
    return std::nullopt;
}

}  // namespace

std::string multipart_boundary(std::string_view content_type) {
    const std::string_view type = trim(content_type.substr(0, content_type.find(';')));
    if (type.size() < 10 || !iequals(type.substr(0, 10), "multipart/")) return {};
    auto boundary = find_parameter(content_type, "boundary");
    // An empty result stands for not multipart, no boundary, or one over 70 characters; the
    // parser's constructor throws on it.
    if (!boundary || boundary->size() > kMaxBoundaryLength) return {};
    return *boundary;
}

std::optional<std::string> header_parameter(std::string_view value, std::string_view name) {
    return find_parameter(value, name);
}

MultipartParser::MultipartParser(std::string_view boundary, Sink& sink)
    : sink_(sink), delimiter_(std::string(kCrlf) + "--" + std::string(boundary)) {
    if (boundary.empty()) throw MultipartError("multipart body without a boundary");
    // The first delimiter may open the body: a virtual line break before
    // the body lets one search find it there and after a preamble.
    pending_ = kCrlf;
}

void MultipartParser::feed(std::string_view bytes) {
    if (state_ == State::Epilogue) return;
    pending_.append(bytes);
    while (step()) {
    }
}

void MultipartParser::finish() {
    // A body in which no delimiter was found passes as one without parts; any other end before the
    // closing delimiter throws.
    if (state_ == State::Epilogue || (state_ == State::Preamble && parts_ == 0)) return;
    throw MultipartError("multipart body ends inside a part");
}

// Consumes what it can of pending_; false when it needs more bytes.
bool MultipartParser::step() {
    switch (state_) {
    case State::Preamble: {
        const std::size_t at = pending_.find(delimiter_);
        if (at == std::string::npos) {
            // Keep only what could still begin a delimiter.
            if (pending_.size() >= delimiter_.size()) pending_.erase(0, pending_.size() - delimiter_.size() + 1);
            return false;
        }
        pending_.erase(0, at + delimiter_.size());
        state_ = State::AfterDelimiter;
        return true;
    }
    case State::AfterDelimiter: {
        if (pending_.size() < 2) return false;
        if (pending_.compare(0, 2, "--") == 0) {
            state_ = State::Epilogue;
            pending_.clear();
            return false;
        }
        // Transport padding may follow the boundary before its line break.
        std::size_t i = 0;
        while (i < pending_.size() && (pending_[i] == ' ' || pending_[i] == '\t')) ++i;
        if (i > kMaxBoundaryLength) throw MultipartError("malformed multipart delimiter line");
        if (pending_.size() < i + 2) return false;
        if (pending_.compare(i, 2, kCrlf) != 0) throw MultipartError("malformed multipart delimiter line");
        pending_.erase(0, i + 2);
        // Headers and their byte count start afresh here, so the limit holds per part, not per
        // body.
        headers_.clear();
        header_bytes_ = 0;
        state_ = State::Headers;
        return true;
    }
    case State::Headers: {
        const std::size_t eol = pending_.find(kCrlf);
        if (eol == std::string::npos) {
            // An unfinished line counts too, so one that never ends can't grow pending_ without
            // limit.
            if (header_bytes_ + pending_.size() > kMaxPartHeaderBytes) {
                throw MultipartError("multipart part headers too large");
            }
            return false;
        }
        header_bytes_ += eol + 2;
        if (header_bytes_ > kMaxPartHeaderBytes) throw MultipartError("multipart part headers too large");
        if (eol == 0) {
            pending_.erase(0, 2);
            ++parts_;
            sink_.begin_part(headers_);
            state_ = State::Data;
            return true;
        }
        // The blank line was handled above, so the line here is never empty, which the front()
        // calls in parse_header_line need.
        parse_header_line(std::string_view(pending_).substr(0, eol));
        pending_.erase(0, eol + 2);
        return true;
    }
    case State::Data: {
        const std::size_t at = pending_.find(delimiter_);
        if (at == std::string::npos) {
            if (pending_.size() >= delimiter_.size()) {
                // The last delimiter_.size() - 1 bytes may begin a delimiter and must wait. With
                // boundary AB the delimiter is 6 bytes: of 10 pending bytes, 5 go out and 5 stay.
                const std::size_t safe = pending_.size() - delimiter_.size() + 1;
                // The view points into pending_, which is erased next, so the sink must copy what
                // it keeps; one part may come in several calls.
                sink_.part_data(std::string_view(pending_).substr(0, safe));
                pending_.erase(0, safe);
            }
            return false;
        }
        // The line break before the delimiter belongs to it, not to the data. An empty part has at
        // == 0 and goes from begin_part to end_part without data.
        if (at > 0) sink_.part_data(std::string_view(pending_).substr(0, at));
        pending_.erase(0, at + delimiter_.size());
        sink_.end_part();
        state_ = State::AfterDelimiter;
        return true;
    }
    case State::Epilogue:
        pending_.clear();
        return false;
    }
    return false;
}

void MultipartParser::parse_header_line(std::string_view line) {
    // Folded lines are obsolete and never sent for form data.
    const std::size_t colon = line.find(':');
    if (line.front() == ' ' || line.front() == '\t' || colon == std::string_view::npos || colon == 0) {
        throw MultipartError("malformed multipart part header");
    }
    headers_.add(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
}

}  // namespace tavrosen::net
