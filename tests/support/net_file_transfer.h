#pragma once

// Clients of the file routes for tests: multipart bodies, chunked uploads,
// and a test server whose media folder is a fresh temporary folder.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/common_temp_dir.h"
#include "support/net_test_client.h"
#include "support/net_test_server.h"

namespace tavrosen::test {

// The Authorization header with the test token.
Headers auth_headers();

// The reply body parsed as JSON (null when it is not JSON).
nlohmann::json json_of(const HttpResponse& response);

struct FilePart {
    std::optional<std::string> filename;  // nullopt: a plain form field
    std::string content;
    std::optional<std::string> name = std::nullopt;  // nullopt: "part<index>"
};
inline constexpr const char* kMultipartBoundary = "vexor-test-boundary-7MA4YWxkTrZu0gW";
std::string multipart_body(const std::vector<FilePart>& parts);

// POST "/api/upload" with the parts.
HttpResponse upload_parts(std::uint16_t port, const std::vector<FilePart>& parts);

// POST "/api/upload/start" with this body; the reply.
HttpResponse start_upload(std::uint16_t port, const nlohmann::json& body);
// Starts a media upload and returns its id (throws when refused).
std::string start_media_upload(std::uint16_t port, const std::string& filename, std::uint64_t size);
HttpResponse put_chunk(std::uint16_t port, const std::string& id, const std::string& offset, const std::string& bytes);
HttpResponse finish_upload(std::uint16_t port, const std::string& id);
HttpResponse cancel_upload(std::uint16_t port, const std::string& id);

// A started test server whose project's media folder is media().
class MediaServer {
public:
    explicit MediaServer(ControlServerConfig config = test_config());

    std::uint16_t port() const { return server_.port(); }
    const std::filesystem::path& media() const { return media_; }
    const std::filesystem::path& root() const { return dir_.path(); }
    TestServer& server() { return server_; }
    // Empties the media folder (between cases of one suite).
    void clear_media() const;
    // Regular files in the media folder, staged uploads included, by name.
    std::vector<std::string> media_names() const;

private:
    TempDir dir_;
    std::filesystem::path media_;
    TestServer server_;
};

}  // namespace tavrosen::test
