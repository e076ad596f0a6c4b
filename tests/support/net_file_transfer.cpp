/*
 * Drives the upload routes over HTTP, either as one multipart request or as a start, chunk, finish
 * or cancel sequence tied together by the upload id. Each helper sends the test token and opens
 * its own request, so the only state between calls is the id and what the server keeps.
 * MediaServer supplies the server for this and points its project at a folder inside a temporary
 * directory.
 */
#include "support/net_file_transfer.h"

#include <algorithm>
#include <stdexcept>

namespace tavrosen::test {

namespace fs = std::filesystem;

Headers auth_headers() {
    return {{"Authorization", std::string("Bearer ") + kTestToken}};
}

nlohmann::json json_of(const HttpResponse& response) {
    return nlohmann::json::parse(response.body, nullptr, false);
}

std::string multipart_body(const std::vector<FilePart>& parts) {
    std::string body;
    int index = 0;
    for (const FilePart& part : parts) {
        body += std::string("--") + kMultipartBoundary + "\r\n";
        // The index advances for named parts too, so an unnamed part that follows one named part
        // becomes "part1", not "part0".
        const std::string name = part.name.value_or("part" + std::to_string(index));
        ++index;
        body += "Content-Disposition: form-data; name=\"" + name + "\"";
        if (part.filename) body += "; filename=\"" + *part.filename + "\"";
        body += "\r\nContent-Type: application/octet-stream\r\n\r\n";
        body += part.content + "\r\n";
    }
    // Written even when there are no parts, so the body still ends with the final delimiter.
    body += std::string("--") + kMultipartBoundary + "--\r\n";
    return body;
}

HttpResponse upload_parts(std::uint16_t port, const std::vector<FilePart>& parts) {
    Headers headers = auth_headers();
    // The boundary has to be the constant that multipart_body() writes, or the server cannot split
    // the parts.
    headers.emplace_back("Content-Type", std::string("multipart/form-data; boundary=") + kMultipartBoundary);
    return http_request(port, "POST", "/api/upload", headers, multipart_body(parts));
}

HttpResponse start_upload(std::uint16_t port, const nlohmann::json& body) {
    return http_request(port, "POST", "/api/upload/start", auth_headers(), body.dump());
}

std::string start_media_upload(std::uint16_t port, const std::string& filename, std::uint64_t size) {
    const HttpResponse res = start_upload(port, {{"filename", filename}, {"size", size}});
    if (res.status != 200) throw std::runtime_error("upload start refused: " + res.body);
    // A 200 reply without a string "upload_id" throws here as well.
    return json_of(res).at("upload_id").get<std::string>();
}

HttpResponse put_chunk(std::uint16_t port, const std::string& id, const std::string& offset, const std::string& bytes) {
    // The offset goes into the query as given, so a test can also send text that is no number.
    return http_request(port, "PUT", "/api/upload/" + id + "?offset=" + offset, auth_headers(), bytes);
}

HttpResponse finish_upload(std::uint16_t port, const std::string& id) {
    return http_request(port, "POST", "/api/upload/" + id + "/finish", auth_headers());
}

HttpResponse cancel_upload(std::uint16_t port, const std::string& id) {
    return http_request(port, "DELETE", "/api/upload/" + id, auth_headers());
}

// Members are built in declaration order, so dir_ exists before media_ is derived from it, and the
// server is destroyed before the temporary folder.
MediaServer::MediaServer(ControlServerConfig config) : media_(dir_.path() / "media"), server_(std::move(config)) {
    if (!server_.started) throw std::runtime_error("test server did not start");
    server_.project.set_media_root(media_);
}

void MediaServer::clear_media() const {
    std::error_code ec;
    // Removes the folder itself along with its contents; media_names() gives an empty list while
    // it is absent.
    fs::remove_all(media_, ec);
}

std::vector<std::string> MediaServer::media_names() const {
    std::vector<std::string> names;
    std::error_code ec;
    // An error while opening or advancing ends the loop without a throw and keeps the names found
    // so far.
    for (fs::directory_iterator it(media_, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        names.push_back(it->path().filename().string());
    }
    // Directory order is unspecified, so sorting lets tests compare against a fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace tavrosen::test
