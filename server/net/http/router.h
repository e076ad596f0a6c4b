#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "net/http/http_message.h"

namespace tavrosen::net {

using RouteHandler = std::function<Reply(const Request&)>;

// The two body limits of the routes, and what a route that declares none
// reads: a route of no body (all its methods are ones that carry none: GET,
// HEAD, DELETE, OPTIONS) takes a few KiB, so that a stray "{}" is
// tolerated; any other route a small JSON request. Larger bodies are
// declared.
inline constexpr std::uint64_t kBodylessRouteLimit = 4096;
inline constexpr std::uint64_t kJsonBodyLimit = 65536;

// The worker pools of slow routes, so that edits of the show never queue
// behind work that may take minutes.
enum class RoutePool {
    Edit,      // project, item, preview, device and file-browsing requests
    Transfer,  // uploads, copies into the media folder and downloads
    // Analyses and archives. Repeated GET (or HEAD) requests of one target
    // that arrive while one of them waits or runs share its reply.
    Analysis,
};

// Where a route takes a body of declared length while it arrives (see
// RouteOptions::body_sink): the bytes go to the span's descriptor at its
// offset, and the handler finds the span in Request::body_file.
struct BodySink {
    FileSpan span;
    // The body did not all arrive or could not be written (file_error set
    // then): called on the route's pool once no write is left, instead of
    // the handler. Its reply is sent for a file error; otherwise the layer
    // answers as for any body (408 when too slow, nothing to a closed peer).
    std::function<Reply(std::error_code file_error)> abandon;
};
using BodySinkOpener = std::function<std::variant<BodySink, Reply>(const Request&)>;

struct RouteOptions {
    // Runs on a bounded worker pool instead of a network thread (file,
    // archive, analysis, project load and save).
    bool slow = false;
    // Largest body this route reads, checked on the declared length before
    // any of it is read and again on what arrives; empty takes the default
    // above.
    std::optional<std::uint64_t> body_limit;
    // A file transfer: the body may arrive at the generous transfer pace
    // (HttpServerOptions::transfer_body_pace) instead of the standard one.
    bool transfer_body = false;
    // A body over the server's spool threshold (or of unknown length) is
    // written to an unnamed file as it arrives instead of being held in
    // memory; the handler finds it in Request::body_file.
    bool spool_body = false;
    // The pool a slow route runs on.
    RoutePool pool = RoutePool::Edit;
    // A GET route answers HEAD too (the layer sends the head without the
    // body). Off for a GET that uses something up (a one-shot download).
    bool head_like_get = true;
    // A read that clients repeat as fast as they can (the state summary):
    // it is answered after the requests its loop has read already, so a
    // command that comes among many polls waits behind their reading, not
    // behind their replies.
    bool poll = false;
    // A slow route that writes its body to a file of its own: the opener
    // runs on the route's pool with the head read, and names the span (or
    // refuses, and the body is not read); the body is then written there
    // by the layer's body writers while the rest of it arrives, so that its
    // last byte leaves little to write. Memory stays at two pieces of it.
    BodySinkOpener body_sink = {};
};

// Route templates use typed segments: <string> (one segment), <int> (a
// signed decimal 64-bit integer) and <path> (the rest, slashes included).
class Router {
public:
    struct Route {
        std::vector<std::string> methods;
        std::string path_template;
        RouteHandler handler;
        RouteOptions options;
        // The declared limit, or the default for the route's methods.
        std::uint64_t body_limit = 0;

        enum class Kind { Literal, String, Int, Path };
        struct Segment {
            Kind kind;
            std::string text;
        };
        std::vector<Segment> segments;
    };

    enum class Outcome { Found, NotFound, MethodNotAllowed };

    struct Match {
        Outcome outcome = Outcome::NotFound;
        const Route* route = nullptr;
        std::vector<RouteParam> params;
        std::string allow;  // the methods of the path, for 405
    };

    // Throws std::invalid_argument for a malformed template or an empty
    // method list.
    void add(std::vector<std::string> methods, std::string_view path_template, RouteHandler handler,
             RouteOptions options = {});

    // The most specific route for the method (literal before <int> before
    // <string> before <path>, segment by segment from the left). The path is
    // as sent, percent-encoded: it is split at "/" before each segment is
    // decoded, so an encoded slash ("%2F") stays inside its segment.
    Match match(std::string_view method, std::string_view path) const;

    std::size_t size() const { return routes_.size(); }

private:
    std::vector<Route> routes_;
};

}  // namespace tavrosen::net
