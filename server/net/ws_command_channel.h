#pragma once

#include <chrono>
#include <condition_variable>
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
    std::size_t recorded_replies = 256;
    // How long a repeat of a command id waits for the first run.
    std::chrono::milliseconds duplicate_wait{10000};
};

// The command frame of "/ws": parses a message, runs its command from the
// table and makes the reply. A message with a "command_id" is run once:
// the reply is recorded (the last 256 ids, server-wide) and a repeat of the
// id is answered from the record, or waits for the first run while it is
// still going. A record holds the command's type too: a repeat of the id
// with another type runs nothing and is refused.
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

    // The whole frame: the reply text for one text message, empty when
    // nothing is to be sent. Any thread; it may wait up to duplicate_wait.
    // A "type" that is not a string raises the JSON library's type error
    // (no reply is sent).
    std::string handle(std::string_view remote_address, std::string_view server_label, std::string_view text);

    // handle in two steps. parse logs the message and never waits; it
    // throws as handle does.
    Parsed parse(std::string_view remote_address, std::string_view server_label, std::string_view text);
    // Runs the command once and makes its reply. With may_wait false,
    // nothing is done (empty result) when a first run of its id is still
    // going: the caller runs it again where it may wait.
    std::optional<std::string> run(const Prepared& command, std::string_view remote_address,
                                   std::string_view server_label, bool may_wait);

    // Waiting repeats give up at once ("command in progress"), and later
    // ones do not wait.
    void stop();

private:
    struct InFlight {
        std::string type;
        bool done = false;
        std::string reply;
    };
    struct Recorded {
        std::string type;
        std::string reply;
    };

    class Run;

    WsOutcome run_command(const WsCommand& command);
    // Records the reply of the id's first run and wakes its repeats.
    void finish(const std::string& id, const std::string& type, const std::string& reply);
    // Ends an in-flight run without recording it (a fault on the way).
    void abandon(const std::string& id, const std::string& reply);

    const WsCommandTable table_;
    const WsChannelOptions options_;

    std::mutex mutex_;
    std::condition_variable finished_;
    bool stopping_ = false;
    std::unordered_map<std::string, Recorded> recorded_;
    std::unordered_map<std::string, std::shared_ptr<InFlight>> in_flight_;
    std::deque<std::string> order_;  // recorded ids, oldest first
};

}  // namespace tavrosen::net
