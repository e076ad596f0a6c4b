#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace tavrosen::audio {

namespace detail {

// A typed id: one text, compared and hashed by that text. The tag only keeps
// ids of different kinds apart at compile time. An empty id means "none" or
// "failed" wherever an operation returns an id.
template <typename Tag>
class StringId {
public:
    StringId() = default;
    explicit StringId(std::string text) : text_(std::move(text)) {}
    explicit StringId(std::string_view text) : text_(text) {}
    explicit StringId(const char* text) : text_(text) {}

    const std::string& str() const noexcept { return text_; }
    bool empty() const noexcept { return text_.empty(); }

    friend bool operator==(const StringId&, const StringId&) = default;
    friend auto operator<=>(const StringId&, const StringId&) = default;

private:
    std::string text_;
};

// A new id text: 16 hex digits of a per-thread pseudo-random value, a hyphen,
// 16 hex digits of a process-wide sequence number (33 characters).
std::string gen_uuid_like();

}  // namespace detail

struct CueIdTag {};
struct MixerChannelIdTag {};
struct DeviceIdTag {};

using CueId = detail::StringId<CueIdTag>;
using MixerChannelId = detail::StringId<MixerChannelIdTag>;
using DeviceId = detail::StringId<DeviceIdTag>;

// Lane value of a send that feeds both lanes (0 left, 1 right) of a mixer channel.
inline constexpr std::uint32_t kAllMixerLanes = 0xFFFFFFFFu;

}  // namespace tavrosen::audio

template <typename Tag>
struct std::hash<tavrosen::audio::detail::StringId<Tag>> {
    std::size_t operator()(const tavrosen::audio::detail::StringId<Tag>& id) const noexcept {
        return std::hash<std::string>{}(id.str());
    }
};
