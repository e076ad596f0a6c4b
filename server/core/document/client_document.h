#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tavrosen::core {

// A fresh client document: every top-level key with its default, the ten
// default settings and the default theme.
nlohmann::json default_empty_document();

// {"defaultOutputDevice": null, "previewDevice": null, "ltcDevice": null}:
// what a prepared or replaced document gets when it has no settings.
nlohmann::json default_device_settings();

// {"mode": "dark", "accentColor": "#315FCF"}.
nlohmann::json default_theme();

// The document's "settings" when it is an object, else an empty object, so
// every settings reader sees an object whatever a client stored.
const nlohmann::json& settings_of(const nlohmann::json& document);
// A string setting of the document ("" unless the document and "settings"
// are objects and the key holds a string).
std::string settings_string(const nlohmann::json& document, std::string_view key);

// "media" inside the document's "folderPath" when that is a non-empty
// string; nothing otherwise (the media root then stays as it is).
std::optional<std::filesystem::path> media_root_for_folder(const nlohmann::json& document);

}  // namespace tavrosen::core
