/*
 * Answers the HTTP calls that read and change the master bus, the mixer channels and the audio
 * routing. add_mixer_routes binds each path to a small handler, and the handlers that need JSON
 * get it already parsed through with_json_body. The master bus setters share one order: apply the
 * change, broadcast a doc_patch, then reply with the value that was broadcast. The ceiling goes
 * through the project settings, while the gains, the limiter switch and the routing go straight to
 * the audio engine. Listing mixers reads the project state, but creating and deleting them acts on
 * the engine.
 */
#include "net/routes/mixer_routes.h"

#include <cmath>
#include <string>

#include <nlohmann/json.hpp>

#include "audio/engine/audio_engine.h"
#include "core/project_state.h"
#include "net/control_server.h"
#include "net/http/router.h"
#include "net/json_numbers.h"
#include "net/http/json_reply.h"
#include "net/pushes.h"
#include "net/routes/json_body.h"
#include "net/routes/route_limits.h"

namespace tavrosen::net {
namespace {

using nlohmann::json;

// The returned handler copies the function pointer but holds the server by reference, so the
// server must outlive the routes built from it. The inner lambda may capture by reference because
// its Reply is needed before the outer call can return.
RouteHandler with_body(ControlServer& server, Reply (*handle)(ControlServer&, const json&)) {
    return [&server, handle](const Request& request) {
        return with_json_body(request, [&](const json& body) { return handle(server, body); });
    };
}

// The ceiling is a project setting, saved with the project; the settings
// patch hands it to the master limiters.
Reply set_ceiling(ControlServer& server, const json& body) {
    // end() stands both for a body that is no object and for a missing key, so one test covers
    // both before db is dereferenced.
    const auto db = body.is_object() ? body.find("db") : body.end();
    if (db == body.end() || !db->is_number()) return json_err(400, "db must be a number between -60 and 0");
    const double value = to_double(*db);
    // Both bounds are allowed: -60 and 0 pass, 0.1 and -60.5 are refused. The finite test stands
    // apart because NaN makes both comparisons false and would slip through them.
    if (!std::isfinite(value) || value < -60.0 || value > 0.0)
        return json_err(400, "db must be a finite number between -60 and 0");
    if (!server.project().patch_settings({{"limiterCeilingDb", value}})) return json_err(400, "invalid limiter ceiling");
    // The header holds the same settings as the full view without copying the show.
    json settings = server.project().header_document().at("settings");
    // The value is written as a top-level setting but read back from under "outputTargetLevels".
    // This has to happen before settings is moved into the patch below, which leaves it without
    // its content.
    const float now = gain_db_or(settings.at("outputTargetLevels"), "limiterCeilingDb", -0.1f);
    json patch = doc_patch("settings_patched");
    patch["settings"] = std::move(settings);
    server.broadcast_doc_patch(patch);
    return json_ok({{"db", static_cast<double>(now)}, {"ok", true}});
}

Reply get_master_gain(ControlServer& server) {
    return json_ok({{"db", static_cast<double>(server.engine().master_gain_db())}});
}

Reply set_master_gain(ControlServer& server, const json& body) {
    audio::AudioEngine& engine = server.engine();
    float db = 0.0f;
    // "delta" is looked up only when "db" is absent, so an absolute gain wins: {"db": -6, "delta":
    // 1} sets -6. With the gain at -10, {"delta": 2.5} asks for -7.5. A "delta" that is no number
    // takes the other branch, where 0 dB is the fallback.
    const auto delta = body.is_object() && !body.contains("db") ? body.find("delta") : body.end();
    if (body.is_object() && delta != body.end() && delta->is_number()) {
        // Two clients stepping at once may both start from the same gain.
        db = engine.master_gain_db() + to_gain_db(*delta, "delta");
    } else {
        db = gain_db_or(body, "db", 0.0f);
    }
    engine.set_master_gain_db(db);
    // Read back so that the push and the reply carry the gain the engine reports, which need not
    // be the one asked for.
    const double now = engine.master_gain_db();
    json patch = doc_patch("master_gain_changed");
    patch["db"] = now;
    server.broadcast_doc_patch(patch);
    return json_ok({{"db", now}, {"ok", true}});
}

Reply get_limiter(ControlServer& server) { return json_ok({{"enabled", server.engine().limiter_enabled()}}); }

// An empty body arrives as {}, so a bare POST flips the limiter. So does {"enabled": 1}, since a
// JSON number is no boolean. The push and the reply carry the value handed to the engine, not one
// read back.
Reply set_limiter(ControlServer& server, const json& body) {
    audio::AudioEngine& engine = server.engine();
    const auto given = body.is_object() ? body.find("enabled") : body.end();
    // Anything but a boolean "enabled" toggles.
    const bool enabled = given != body.end() && given->is_boolean() ? given->get<bool>() : !engine.limiter_enabled();
    engine.set_limiter_enabled(enabled);
    json patch = doc_patch("limiter_changed");
    patch["enabled"] = enabled;
    server.broadcast_doc_patch(patch);
    return json_ok({{"enabled", enabled}, {"ok", true}});
}

// The path's index cut to 32 bits, as the engine's channel numbers are;
// empty when that is negative.
std::optional<std::uint32_t> channel_index(const Request& request) {
    // The cut wraps: 4294967297 becomes 1, while 2147483648 becomes -2147483648 and is refused.
    const auto index = static_cast<std::int32_t>(request.int_param(0));
    if (index < 0) return std::nullopt;
    return static_cast<std::uint32_t>(index);
}

Reply get_channel_gain(ControlServer& server, const Request& request) {
    const auto channel = channel_index(request);
    if (!channel) return json_err(400, "invalid channel index");
    return json_ok({{"channel", *channel}, {"db", static_cast<double>(server.engine().output_channel_gain_db(*channel))}});
}

Reply set_channel_gain(ControlServer& server, const Request& request) {
    // The index is checked before the body is parsed, so a negative one is refused whatever the
    // body holds.
    const auto channel = channel_index(request);
    if (!channel) return json_err(400, "invalid channel index");
    return with_json_body(request, [&](const json& body) {
        audio::AudioEngine& engine = server.engine();
        // A channel at or above the master channel count is ignored and reads 0 dB.
        engine.set_output_channel_gain_db(*channel, gain_db_or(body, "db", 0.0f));
        // For an ignored channel the push and the reply still go out, with this 0 dB and not the
        // requested gain.
        const double now = engine.output_channel_gain_db(*channel);
        json patch = doc_patch("output_channel_gain_changed");
        patch["channel"] = *channel;
        patch["db"] = now;
        server.broadcast_doc_patch(patch);
        return json_ok({{"channel", *channel}, {"db", now}, {"ok", true}});
    });
}

// The server cue model's mixer channels; those that exist only in the
// engine (made here, by default or device routing, for preview) are not listed.
Reply list_mixers(ControlServer& server) {
    json list = json::array();
    for (const core::MixerChannelMeta& mixer : server.project().list_mixer_channels()) {
        list.push_back({{"id", mixer.id.str()},
                        {"display_name", mixer.display_name},
                        {"gain_db", static_cast<double>(mixer.gain_db)},
                        {"muted", mixer.muted},
                        {"soloed", mixer.soloed}});
    }
    return json_ok(list);
}

Reply create_mixer(ControlServer& server, const json& body) {
    // The default covers only a missing "name": value() throws when the body is no object or the
    // name is no string. The id in the reply is the text form that the delete path and the routing
    // bodies take.
    const std::string name = body.value("name", std::string("Channel"));
    return json_ok({{"id", server.engine().create_mixer_channel(name).str()}});
}

Reply delete_mixer(ControlServer& server, const Request& request) {
    const audio::MixerChannelId id(request.string_param(0));
    // Looked up first because the removal gives no result to judge by here; deleting the same id
    // twice in a row answers 404 the second time.
    if (!server.engine().find_mixer_channel(id)) return json_err(404, "not found");
    server.engine().remove_mixer_channel(id);
    return json_ok({{"ok", true}});
}

// The routing edits answer {"ok": true} whether or not the engine acted:
// it ignores a cue, mixer or device it does not hold and a master channel
// beyond its count.
Reply route_item_to_mixer(ControlServer& server, const json& body) {
    // at() and get() throw on a missing or non-string member, so "cue" and "mixer" are required
    // while the rest have defaults. Everything is read before the engine is called, so a body that
    // throws leaves the routing as it was.
    const audio::CueId cue(body.at("cue").get<std::string>());
    const std::uint32_t source_channel = uint32_or(body, "source_channel", 0);
    const audio::MixerChannelId mixer(body.at("mixer").get<std::string>());
    const float gain_db = gain_db_or(body, "gain_db", 0.0f);
    const std::uint32_t lane = uint32_or(body, "lane", audio::kAllMixerLanes);
    // The engine refuses a source channel the cue does not have.
    server.engine().route_item_source_to_mixer(cue, source_channel, mixer, gain_db, lane);
    return json_ok_true();
}

// Only "mixer" is required: a body with nothing else routes all its lanes to master channel 0 at 0
// dB.
Reply route_mixer_to_master(ControlServer& server, const json& body) {
    const audio::MixerChannelId mixer(body.at("mixer").get<std::string>());
    const std::uint32_t master = uint32_or(body, "master_channel", 0);
    const float gain_db = gain_db_or(body, "gain_db", 0.0f);
    const std::uint32_t lane = uint32_or(body, "lane", audio::kAllMixerLanes);
    server.engine().route_mixer_to_master(mixer, master, gain_db, lane);
    return json_ok_true();
}

// Only "device" is required; both channel numbers default to 0, and this last hop takes no gain or
// lane.
Reply route_master_to_device(ControlServer& server, const json& body) {
    const std::uint32_t master = uint32_or(body, "master_channel", 0);
    const audio::DeviceId device(body.at("device").get<std::string>());
    const std::uint32_t hw_channel = uint32_or(body, "hw_channel", 0);
    server.engine().assign_master_to_device(master, device, hw_channel);
    return json_ok_true();
}

}  // namespace

void add_mixer_routes(Router& router, ControlServer& server) {
    // The body limit follows what the handler reads: routes that ignore the body get the small
    // limit, those that parse JSON the larger one.
    const RouteOptions no_body{.body_limit = kBodylessRouteLimit};
    const RouteOptions json_body{.body_limit = kJsonBodyLimit};
    router.add({"POST"}, "/api/master/ceiling", with_body(server, set_ceiling), json_body);
    router.add({"GET"}, "/api/master/gain", [&server](const Request&) { return get_master_gain(server); }, no_body);
    router.add({"POST"}, "/api/master/gain", with_body(server, set_master_gain), json_body);
    router.add({"GET"}, "/api/master/limiter", [&server](const Request&) { return get_limiter(server); }, no_body);
    router.add({"POST"}, "/api/master/limiter",
               [&server](const Request& request) {
                   // The only mixer route that takes an empty body, as {}.
                   return with_json_body(
                       request, [&](const json& body) { return set_limiter(server, body); },
                       {.empty_is_object = true});
               },
               json_body);
    // The placeholder has to match the accessor in the handler: <int> is read with int_param(0) in
    // channel_index, and <string> below with string_param(0) in delete_mixer.
    router.add({"GET"}, "/api/master/channels/<int>/gain",
               [&server](const Request& request) { return get_channel_gain(server, request); }, no_body);
    router.add({"POST"}, "/api/master/channels/<int>/gain",
               [&server](const Request& request) { return set_channel_gain(server, request); }, json_body);
    router.add({"GET"}, "/api/mixers", [&server](const Request&) { return list_mixers(server); }, no_body);
    router.add({"POST"}, "/api/mixers", with_body(server, create_mixer), json_body);
    router.add({"DELETE"}, "/api/mixers/<string>",
               [&server](const Request& request) { return delete_mixer(server, request); }, no_body);
    router.add({"POST"}, "/api/routing/item_to_mixer", with_body(server, route_item_to_mixer), json_body);
    router.add({"POST"}, "/api/routing/mixer_to_master", with_body(server, route_mixer_to_master), json_body);
    router.add({"POST"}, "/api/routing/master_to_device", with_body(server, route_master_to_device), json_body);
}

}  // namespace tavrosen::net
