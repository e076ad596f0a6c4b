/*
 * Turns one text frame into at most one reply. Parsing yields either a prepared command or a
 * finished reply, and running a prepared command turns its handler's outcome, or whatever the
 * handler threw, into the reply text. The table and options are const once the channel is built,
 * so the state that calls share is the client's WsCommandRecord. Its mutex is taken for short
 * lookups and updates and is not held while a handler runs. An id enters running_ before its
 * handler starts, then either moves to recorded_ with its reply or is just dropped from running_.
 */
#include "net/ws/ws_command_channel.h"

#include <fmt/format.h>

#include "base/logger.h"
#include "core/document/json_depth.h"
#include "net/json_numbers.h"
#include "net/http/json_reply.h"

namespace tavrosen::net {

namespace {

using nlohmann::json;

// Replies are made from texts that may come from anywhere (a parser
// message quoting the client's bytes, an exception).
std::string reply_text(const json& value) {
    return lenient_json_text(value);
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

// A message is logged as an excerpt: a client must not be able to fill the
// disk or the history with what it sends.
void log_request(bool high_rate, std::string_view remote_address, std::string_view server_label,
                 std::string_view text) {
    // The level is tested first because the excerpt is an argument and would be built even if the
    // Debug line were then discarded.
    if (high_rate) {
        if (Logger::min_level() <= LogLevel::Debug) {
            Logger::debug("Client ({}) -> Server ({}) : {}", remote_address, server_label, Logger::excerpt(text));
        }
        return;
    }
    Logger::api_request("Client ({}) -> Server ({}) : {}", remote_address, server_label, Logger::excerpt(text));
}

}  // namespace

void WsCommandTable::add(std::string type, WsCommandHandler handler, Traits traits) {
    entries_[std::move(type)] = Entry{std::move(handler), traits};
}

// The pointer stays good because map nodes do not move and the channel's table is const. A
// Prepared carries it from parse to run, so it must not outlive the channel.
const WsCommandTable::Entry* WsCommandTable::find(const std::string& type) const {
    const auto it = entries_.find(type);
    return it == entries_.end() ? nullptr : &it->second;
}

// A running id that must end, recorded or not, however the run leaves.
class WsCommandChannel::Run {
public:
    // Keeps its own copy of the id, since emptying that copy is how a run is marked as ended. A
    // command without an id starts out empty, so finish and the destructor do nothing for it.
    Run(WsCommandRecord& record, const std::string& id) : record_(record), id_(id) {}
    ~Run() {
        if (!id_.empty()) abandon(record_, id_);
    }
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    void finish(const std::string& type, const std::string& reply) {
        if (id_.empty()) return;
        // The id is cleared only after recording returned. If recording throws, the destructor
        // still takes the id out of running_.
        WsCommandChannel::finish(record_, id_, type, reply);
        id_.clear();
    }

private:
    WsCommandRecord& record_;
    std::string id_;
};

WsCommandChannel::WsCommandChannel(WsCommandTable table, WsChannelOptions options)
    : table_(std::move(table)), options_(options) {}

std::string WsCommandChannel::handle(WsCommandRecord& record, std::string_view remote_address,
                                     std::string_view server_label, std::string_view text) {
    Parsed parsed = parse(remote_address, server_label, text);
    if (!parsed.command) return std::move(parsed.reply);
    return run(*parsed.command, record, remote_address, server_label);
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
        Logger::warn("WS message parse failed: {}", Logger::excerpt(e.what()));
        out.reply = error_message(e.what());
        return out;
    }
    // Looked up before the object check below, because the log line needs the entry's high_rate.
    // Anything but an object counts as having no type.
    const auto type_member = message.is_object() ? message.find("type") : message.end();
    std::string type;
    const WsCommandTable::Entry* entry = nullptr;
    if (type_member != message.end() && type_member->is_string()) {
        type = type_member->get<std::string>();
        entry = table_.find(type);
    }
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
    // An id that is not a string counts as none: with "command_id": 7 the command runs each time
    // it is sent, and its success is not acknowledged.
    if (const auto member = message.find("command_id"); member != message.end() && member->is_string()) {
        id = member->get<std::string>();
    }
    // Counts bytes: at the default of 128, an id of 128 passes and one of 129 is refused before
    // anything runs. The refusal does not echo the id.
    if (id.size() > options_.max_command_id_bytes) {
        out.reply = error_message(fmt::format("command_id exceeds {} characters", options_.max_command_id_bytes));
        return out;
    }
    out.command = Prepared{std::move(message), std::move(type), std::move(id), entry};
    return out;
}

std::string WsCommandChannel::run(const Prepared& prepared, WsCommandRecord& record, std::string_view remote_address,
                                  std::string_view server_label) {
    const std::string& id = prepared.command_id;
    const std::string& type = prepared.type;
    if (!id.empty()) {
        // The search and the insertion share one lock, so two threads bringing the same id cannot
        // both start it. The lock ends with this block, before the handler.
        std::lock_guard<std::mutex> lock(record.mutex_);
        if (const auto done = record.recorded_.find(id); done != record.recorded_.end()) {
            if (done->second.type != type) return ack_failed(id, kIdOfAnotherCommand);
            return done->second.reply;
        }
        // Must return before the Run below exists: its destructor would otherwise remove the id
        // that belongs to the first run.
        if (!record.running_.insert(id).second) return ack_failed(id, kStillRunning);
    }
    Run run(record, id);

    const WsCommand command{prepared.message, type, id, remote_address, server_label};
    WsOutcome outcome = WsOutcome::done();
    try {
        // An unknown type is an ordinary failure, so with an id it is recorded like any other
        // outcome.
        if (prepared.entry == nullptr) {
            Logger::warn("WS unknown message type: {}", type);
            outcome = WsOutcome::failed("unknown type");
        } else {
            // Exceptions become failed outcomes below and are recorded too. A repeat of the id
            // gets the same error and does not run the handler again, even if it had done part of
            // its work before throwing.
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
        // Success without an id is silent, and there is no record entry to complete.
        if (id.empty()) return std::string();
        reply = ack_done(id);
        break;
    case WsOutcome::Kind::Failed:
        reply = id.empty() ? error_message(outcome.text()) : ack_failed(id, outcome.text());
        break;
    // The handler's text goes out unchanged; with an id, a repeat gets that same text.
    case WsOutcome::Kind::Reply: reply = outcome.text(); break;
    }
    run.finish(type, reply);
    return reply;
}

void WsCommandChannel::finish(WsCommandRecord& record, const std::string& id, const std::string& type,
                              const std::string& reply) {
    std::lock_guard<std::mutex> lock(record.mutex_);
    record.running_.erase(id);
    // Makes room first: at capacity 256, the 257th id pushes out the one recorded earliest, and
    // that id would run again if repeated. Being answered from the record does not renew an id's
    // place. The empty check matters for capacity 0, where the first call has nothing to remove.
    if (record.recorded_.size() >= record.capacity_ && !record.order_.empty()) {
        record.recorded_.erase(record.order_.front());
        record.order_.pop_front();
    }
    // order_ grows only when the map did, so both hold the same ids and each eviction removes one
    // from each.
    if (record.recorded_.emplace(id, WsCommandRecord::Recorded{type, reply}).second) record.order_.push_back(id);
}

// Leaves no reply behind, so the same id may be run again.
void WsCommandChannel::abandon(WsCommandRecord& record, const std::string& id) {
    std::lock_guard<std::mutex> lock(record.mutex_);
    record.running_.erase(id);
}

}  // namespace tavrosen::net
