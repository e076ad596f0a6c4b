#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

namespace tavrosen::net {

// One command as its handler sees it.
struct WsCommand {
    const nlohmann::json& message;  // the whole object
    const std::string& type;
    const std::string& command_id;  // empty when the message has none
    std::string_view remote_address;
    std::string_view server_label;
};

// What a command handler returns: success, a failure with its text, or a
// reply of its own ("ping").
class WsOutcome {
public:
    enum class Kind { Done, Failed, Reply };

    static WsOutcome done() { return WsOutcome(Kind::Done, {}); }
    static WsOutcome failed(std::string text) { return WsOutcome(Kind::Failed, std::move(text)); }
    static WsOutcome reply(std::string text) { return WsOutcome(Kind::Reply, std::move(text)); }

    Kind kind() const { return kind_; }
    const std::string& text() const { return text_; }

private:
    WsOutcome(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    Kind kind_;
    std::string text_;
};

// A handler may throw NumberOutOfRange (net/json_numbers.h) for a client's
// number its target cannot hold: answered as a failure with that text.
using WsCommandHandler = std::function<WsOutcome(const WsCommand&)>;

struct WsCommandTraits {
    // A fader or a jog wheel: its traffic is logged at Debug, so that an
    // hour of it does not fill the log.
    bool high_rate = false;
    // Never waits for a lock that may be held long (the project state's, a
    // render block): may run on a network thread.
    bool quick = false;
};

// The commands by "type".
class WsCommandTable {
public:
    using Traits = WsCommandTraits;
    struct Entry {
        WsCommandHandler handler;
        Traits traits;
    };

    // Replaces an entry of the same type.
    void add(std::string type, WsCommandHandler handler, Traits traits = {});
    const Entry* find(const std::string& type) const;

private:
    std::unordered_map<std::string, Entry> entries_;
};

struct WsChannelOptions {
    std::size_t max_command_id_bytes = 128;
};

// The replies one client's command ids got: the last `capacity` ids. One per
// connection, so that clients numbering their commands alike never get each
// other's result, and a client that reconnects starts afresh. Any thread.
class WsCommandRecord {
public:
    static constexpr std::size_t kDefaultCapacity = 256;

    explicit WsCommandRecord(std::size_t capacity = kDefaultCapacity) : capacity_(capacity) {}
    WsCommandRecord(const WsCommandRecord&) = delete;
    WsCommandRecord& operator=(const WsCommandRecord&) = delete;

private:
    friend class WsCommandChannel;
    struct Recorded {
        std::string type;
        std::string reply;
    };

    const std::size_t capacity_;
    std::mutex mutex_;
    std::unordered_map<std::string, Recorded> recorded_;
    std::deque<std::string> order_;  // recorded ids, oldest first
    // Ids whose first run is still going.
    std::unordered_set<std::string> running_;
};

// The command frame of "/ws": parses a message, runs its command from the
// table and makes the reply. A message with a "command_id" is run once per
// client: the reply is recorded in the client's record and a repeat of the
// id is answered from it. A record holds the command's type too: a repeat
// of the id with another type runs nothing and is refused.
class WsCommandChannel {
public:
    explicit WsCommandChannel(WsCommandTable table, WsChannelOptions options = {});

    // A message that parsed into a command to run.
    struct Prepared {
        nlohmann::json message;
        std::string type;
        std::string command_id;
        const WsCommandTable::Entry* entry = nullptr;  // null: no such type

        // May run on a network thread (an unknown type fails at once).
        bool quick() const { return entry == nullptr || entry->traits.quick; }
    };
    // What parsing a message gives: a command, or the frame's own reply
    // (empty: nothing is sent).
    struct Parsed {
        std::optional<Prepared> command;
        std::string reply;
    };

    // The whole frame for one text message of the record's client: the
    // reply text, empty when nothing is to be sent. Any thread. A "type"
    // that is not a string raises the JSON library's type error (no reply
    // is sent).
    std::string handle(WsCommandRecord& record, std::string_view remote_address, std::string_view server_label,
                       std::string_view text);

    // handle in two steps. parse logs the message; it throws as handle does.
    Parsed parse(std::string_view remote_address, std::string_view server_label, std::string_view text);
    // Runs the command once for the client and makes its reply. A client's
    // messages are meant to run one after another: a repeat of an id whose
    // first run is still going is answered "command in progress" at once,
    // unrecorded.
    std::string run(const Prepared& command, WsCommandRecord& record, std::string_view remote_address,
                    std::string_view server_label);

private:
    class Run;

    // Records the reply of the id's first run.
    static void finish(WsCommandRecord& record, const std::string& id, const std::string& type,
                       const std::string& reply);
    // Ends a run without recording it (a fault on the way).
    static void abandon(WsCommandRecord& record, const std::string& id);

    const WsCommandTable table_;
    const WsChannelOptions options_;
};

}  // namespace tavrosen::net
