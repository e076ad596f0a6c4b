/*
 * Turns the text of a message into the text of its reply, and runs a command that carries a
 * command_id once even if it is sent again. parse checks the JSON and picks out type and id; run
 * calls the handler and words the outcome; handle does one after the other. An id lives in
 * in_flight_ while its handler runs and moves to recorded_ with its reply when it ends. Both maps,
 * order_ and stopping_ are guarded by mutex_, and finished_ wakes repeats that wait for the first
 * run.
 */
#include "net/ws_command_channel.h"

#include <fmt/format.h>

#include "app/logger.h"
#include "core/json_depth.h"
#include "net/json_numbers.h"

namespace tavrosen::net {

namespace {

using nlohmann::json;

// Replies are made from texts that may come from anywhere (a parser
// message quoting the client's bytes, an exception): invalid UTF-8 becomes
// U+FFFD so that a reply can always be made.
std::string reply_text(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string ack_done(const std::string& id) {
    return reply_text(json{{"command_id", id}, {"ok", true}, {"type", "command_ack"}});
}

std::string ack_failed(const std::string& id, std::string_view error) {
    return reply_text(json{{"command_id", id}, {"error", error}, {"ok", false}, {"type", "command_ack"}});
}

std::string error_message(std::string_view text) {
    return reply_text(json{{"message", text}, {"type", "error"}});
}

constexpr std::string_view kIdOfAnotherCommand = "command_id was used for another command";
constexpr std::string_view kStillRunning = "command in progress";

void log_request(bool high_rate, std::string_view remote_address, std::string_view server_label,
                 std::string_view text) {
    if (high_rate) {
        if (Logger::min_level() <= LogLevel::Debug) {
            Logger::debug("Client ({}) -> Server ({}) : {}", remote_address, server_label, text);
        }
        return;
    }
    Logger::api_request("Client ({}) -> Server ({}) : {}", remote_address, server_label, text);
}

}  // namespace

void WsCommandTable::add(std::string type, WsCommandHandler handler, Traits traits) {
    entries_[std::move(type)] = Entry{std::move(handler), traits};
}

const WsCommandTable::Entry* WsCommandTable::find(const std::string& type) const {
    const auto it = entries_.find(type);
    return it == entries_.end() ? nullptr : &it->second;
}

// An in-flight id that must end, recorded or not, however the run leaves.
class WsCommandChannel::Run {
public:
    Run(WsCommandChannel& channel, const std::string& id) : channel_(channel), id_(id) {}
    // Acts only if finish did not complete. Without it an exception would leave the id in
    // in_flight_, and later repeats of it would be told "command in progress" for good.
    ~Run() {
        if (id_.empty()) return;
        // Building the failure text can itself throw, and an exception leaving a destructor ends
        // the program; the fallback releases waiting repeats with an empty reply.
        try {
            channel_.abandon(id_, ack_failed(id_, "internal error"));
        } catch (...) {
            channel_.abandon(id_, {});
        }
    }
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    void finish(const std::string& type, const std::string& reply) {
        if (id_.empty()) return;
        channel_.finish(id_, type, reply);
        // Cleared last: if the channel's finish throws, the id is still set and the destructor
        // abandons it.
        id_.clear();
    }

private:
    WsCommandChannel& channel_;
    std::string id_;
};

WsCommandChannel::WsCommandChannel(WsCommandTable table, WsChannelOptions options)
    : table_(std::move(table)), options_(options) {}

std::string WsCommandChannel::handle(std::string_view remote_address, std::string_view server_label,
                                     std::string_view text) {
    Parsed parsed = parse(remote_address, server_label, text);
    if (!parsed.command) return std::move(parsed.reply);
    // The result can be dereferenced because run returns an empty optional only when may_wait is
    // false.
    return *run(*parsed.command, remote_address, server_label, true);
}

WsCommandChannel::Parsed WsCommandChannel::parse(std::string_view remote_address, std::string_view server_label,
                                                 std::string_view text) {
    Parsed out;
    json message;
    try {
        message = core::parse_bounded_json(text);
    } catch (const std::exception& e) {
        // Syntax errors, numbers beyond a double (out_of_range.406), and
        // nesting deeper than a document may hold.
        log_request(false, remote_address, server_label, text);
        Logger::warn("WS message parse failed: {}", e.what());
        out.reply = error_message(e.what());
        return out;
    }
    const auto type_member = message.is_object() ? message.find("type") : message.end();
    std::string type;
    const WsCommandTable::Entry* entry = nullptr;
    if (type_member != message.end() && type_member->is_string()) {
        type = type_member->get<std::string>();
        entry = table_.find(type);
    }
    // The entry is looked up first because its trait decides the log level; logging before the
    // object check means that rejected messages are logged too.
    log_request(entry != nullptr && entry->traits.high_rate, remote_address, server_label, text);
    if (!message.is_object()) {
        Logger::log(LogLevel::Warn, "WS message rejected: top-level JSON must be an object");
        out.reply = error_message("message must be a JSON object");
        return out;
    }
    // A "type" that is not a string gets the JSON library's type error and
    // no reply.
    if (type_member != message.end() && !type_member->is_string()) type = type_member->get<std::string>();

    std::string id;
    // A command_id that is not a string counts as none: the command runs, but repeats are not
    // recognised.
    if (const auto member = message.find("command_id"); member != message.end() && member->is_string()) {
        id = member->get<std::string>();
    }
    if (id.size() > options_.max_command_id_bytes) {
        out.reply = error_message(fmt::format("command_id exceeds {} characters", options_.max_command_id_bytes));
        return out;
    }
    out.command = Prepared{std::move(message), std::move(type), std::move(id), entry};
    return out;
}

std::optional<std::string> WsCommandChannel::run(const Prepared& prepared, std::string_view remote_address,
                                                 std::string_view server_label, bool may_wait) {
    const std::string& id = prepared.command_id;
    const std::string& type = prepared.type;
    if (!id.empty()) {
        // The lock is held from the look-ups to the emplace below, so of two threads with the same
        // id only one can start the handler.
        std::unique_lock<std::mutex> lock(mutex_);
        if (const auto done = recorded_.find(id); done != recorded_.end()) {
            if (done->second.type != type) return ack_failed(id, kIdOfAnotherCommand);
            return done->second.reply;
        }
        if (const auto running = in_flight_.find(id); running != in_flight_.end()) {
            // Shares ownership of the entry: finish and abandon erase it from the map while this
            // thread may still be waiting on it.
            const std::shared_ptr<InFlight> first = running->second;
            if (first->type != type) return ack_failed(id, kIdOfAnotherCommand);
            // No reply yet: a caller that must not block learns here that the same command is
            // still running.
            if (!may_wait) return std::nullopt;
            // Releases the lock while it waits, so the first run can finish. It ends on the reply,
            // on stop or after duplicate_wait; in the last two cases the repeat is told that the
            // command is in progress.
            finished_.wait_for(lock, options_.duplicate_wait, [&] { return first->done || stopping_; });
            if (first->done) return first->reply;
            return ack_failed(id, kStillRunning);
        }
        in_flight_.emplace(id, std::make_shared<InFlight>(InFlight{type, false, {}}));
    }
    Run run(*this, id);

    const WsCommand command{prepared.message, type, id, remote_address, server_label};
    WsOutcome outcome = WsOutcome::done();
    try {
        if (prepared.entry == nullptr) {
            Logger::warn("WS unknown message type: {}", type);
            outcome = WsOutcome::failed("unknown type");
        } else {
            outcome = prepared.entry->handler(command);
        }
    } catch (const NumberOutOfRange& e) {
        // The client's mistake, not a fault of the server: no Error line.
        outcome = WsOutcome::failed(e.what());
    } catch (const std::exception& e) {
        Logger::error("WS handler threw: {}", e.what());
        outcome = WsOutcome::failed(e.what());
    } catch (...) {
        Logger::log(LogLevel::Error, "WS handler caught unknown exception.");
        outcome = WsOutcome::failed("internal error");
    }

    std::string reply;
    switch (outcome.kind()) {
    case WsOutcome::Kind::Done:
        if (id.empty()) return std::string();
        reply = ack_done(id);
        break;
    case WsOutcome::Kind::Failed:
        reply = id.empty() ? error_message(outcome.text()) : ack_failed(id, outcome.text());
        break;
    // The handler's text is sent as it stands, without the command_id being added.
    case WsOutcome::Kind::Reply: reply = outcome.text(); break;
    }
    run.finish(type, reply);
    return reply;
}

void WsCommandChannel::finish(const std::string& id, const std::string& type, const std::string& reply) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Makes room by dropping the oldest reply. With a limit of 2 and a, b recorded, finishing
        // c erases a and leaves b, c; a repeat of a would then run again. The test for an empty
        // order_ keeps front() valid when the limit is 0.
        if (recorded_.size() >= options_.recorded_replies && !order_.empty()) {
            recorded_.erase(order_.front());
            order_.pop_front();
        }
        // The id is queued only if it was really inserted, so order_ and recorded_ keep holding
        // the same ids.
        if (recorded_.emplace(id, Recorded{type, reply}).second) order_.push_back(id);
        if (const auto running = in_flight_.find(id); running != in_flight_.end()) {
            running->second->done = true;
            running->second->reply = reply;
            in_flight_.erase(running);
        }
    }
    finished_.notify_all();
}

// Ends the run for those who wait but records nothing, so the same id sent later runs the command
// anew.
void WsCommandChannel::abandon(const std::string& id, const std::string& reply) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (const auto running = in_flight_.find(id); running != in_flight_.end()) {
            running->second->done = true;
            running->second->reply = reply;
            in_flight_.erase(running);
        }
    }
    finished_.notify_all();
}

void WsCommandChannel::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set under the mutex so that a waiter cannot test the flag, miss the change and then
        // sleep through the notification that follows.
        stopping_ = true;
    }
    finished_.notify_all();
}

}  // namespace tavrosen::net
