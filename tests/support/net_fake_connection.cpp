/*
 * Stands in for a WebSocket connection in tests: it records sent texts, the close code and the
 * pause and resume counts instead of touching a network. The methods that record or report this
 * state take the one mutex, so one thread can send while another inspects. The getters return
 * copies, and types() builds on texts(), which builds on sent(), so each works on a snapshot.
 */
#include "support/net_fake_connection.h"

#include <nlohmann/json.hpp>

namespace tavrosen::test {

bool FakeConnection::send_text(SharedText text, FrameClass frame_class) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Zero stands for open, so after a nonzero close sends fail and go unrecorded; clear() does
    // not reopen the connection.
    if (close_code_ != 0) return false;
    sent_.push_back({std::move(text), frame_class});
    return true;
}

void FakeConnection::close(std::uint16_t code, std::string_view) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The first nonzero code wins: close(1000) followed by close(1011) leaves 1000.
    if (close_code_ == 0) close_code_ = code;
}

void FakeConnection::pause_reading() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++pauses_;
    paused_ = true;
}

void FakeConnection::resume_reading() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++resumes_;
    paused_ = false;
}

std::vector<FakeConnection::Sent> FakeConnection::sent() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
}

std::vector<std::string> FakeConnection::texts() const {
    std::vector<std::string> out;
    // sent() takes the lock itself; holding the non-recursive mutex here too would deadlock.
    for (const auto& s : sent()) out.push_back(*s.text);
    return out;
}

std::vector<std::string> FakeConnection::types() const {
    std::vector<std::string> out;
    for (const auto& text : texts()) {
        // With exceptions off, text that is not JSON gives a discarded value, which is no object
        // and so yields "?". The result keeps one entry per sent text.
        const auto value = nlohmann::json::parse(text, nullptr, false);
        out.push_back(value.is_object() && value.contains("type") && value["type"].is_string()
                          ? value["type"].get<std::string>()
                          : std::string("?"));
    }
    return out;
}

void FakeConnection::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    sent_.clear();
}

std::uint16_t FakeConnection::close_code() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return close_code_;
}

int FakeConnection::pauses() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return pauses_;
}

int FakeConnection::resumes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return resumes_;
}

bool FakeConnection::paused() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return paused_;
}

}  // namespace tavrosen::test
