#pragma once

#include <nlohmann/json.hpp>

#include "audio/engine/output_device.h"

namespace tavrosen::net {

// How clients see one output device: the "device" of every "device_state"
// push and one element of the device list route. Every field of the record
// as the engine filled it (24 members); pure.
nlohmann::json device_info_to_json(const audio::DeviceInfo& device);

}  // namespace tavrosen::net
