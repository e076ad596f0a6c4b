/*
 * Builds the default client document and reads settings and the media folder out of a document
 * whose members may have any type. default_empty_document takes its theme from default_theme but
 * spells out its own settings, so the three device keys stand there and in
 * default_device_settings. settings_string goes through settings_of and so needs no type checks of
 * its own.
 */
#include "core/document/client_document.h"

#include "core/document/json_read.h"

namespace tavrosen::core {

using nlohmann::json;

json default_empty_document() {
    return json{
        {"name", "Untitled"},
        {"version", "2.0.0"},
        {"folderPath", ""},
        {"items", json::array()},
        {"cartItems", json::array()},
        {"cartSlotKeys", json::object()},
        {"playbackKeys", json::object()},
        {"cartOnlyItems", json::array()},
        {"theme", default_theme()},
        {"settings",
         {
             {"defaultOutputDevice", nullptr},
             {"previewDevice", nullptr},
             {"ltcDevice", nullptr},
             {"outputTarget", "live"},
             {"meterMode", "dBFS"},
             {"cartSlotCount", 16},
             {"autoTrimSilenceOnImport", false},
             {"autoMatchLoudnessOnImport", false},
             {"autoReduceTruePeaksOnImport", true},
             {"cycleTrackColors", true},
         }},
        {"createdAt", ""},
        {"lastModified", ""},
    };
}

json default_device_settings() {
    return json{{"defaultOutputDevice", nullptr}, {"previewDevice", nullptr}, {"ltcDevice", nullptr}};
}

json default_theme() {
    return json{{"mode", "dark"}, {"accentColor", "#315FCF"}};
}

const json& settings_of(const json& document) {
    // Static because a reference is returned: the fallback has to outlive the call. Otherwise the
    // result points into document and holds only while that is alive and unchanged.
    static const json kEmpty = json::object();
    if (!document.is_object()) return kEmpty;
    auto it = document.find("settings");
    if (it == document.end() || !it->is_object()) return kEmpty;
    return *it;
}

std::string settings_string(const json& document, std::string_view key) {
    return json_get_or(settings_of(document), key, "");
}

std::optional<std::filesystem::path> media_root_for_folder(const json& document) {
    const std::string folder = json_get_or(document, "folderPath", "");
    if (folder.empty()) return std::nullopt;
    // A "folderPath" of "/shows/a" gives "/shows/a/media".
    return std::filesystem::path(folder) / "media";
}

}  // namespace tavrosen::core
