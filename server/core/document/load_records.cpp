/*
 * Builds the readiness report from a snapshot of counts and failures, sorting pointers to the
 * map's keys so the unordered map gives a stable order without copying uuids.
 */
#include "core/document/load_records.h"

#include <algorithm>
#include <vector>

namespace tavrosen::core {

using nlohmann::json;

json load_readiness_json(const LoadReadinessInputs& inputs) {
    std::vector<const std::string*> uuids;
    uuids.reserve(inputs.failures.size());
    for (const auto& [uuid, failure] : inputs.failures) uuids.push_back(&uuid);
    std::sort(uuids.begin(), uuids.end(), [](const std::string* a, const std::string* b) { return *a < *b; });

    json failures = json::array();
    for (const std::string* uuid : uuids) {
        const AudioLoadFailure& f = inputs.failures.at(*uuid);
        failures.push_back({{"itemUuid", *uuid}, {"code", f.code}, {"path", f.path}});
    }
    const bool pending = inputs.pending_items > 0;
    json out = json::object();
    // One failure keeps this false even when all work has ended: nothing pending, no mirror and
    // one failure give ready false and loading false.
    out["ready"] = !pending && !inputs.mirror_running && failures.empty();
    out["loading"] = pending || inputs.mirror_running;
    out["loaded"] = inputs.loaded;
    out["total"] = inputs.total;
    out["pendingCount"] = inputs.pending_items;
    // Must be counted before the array is moved into the result on the next line.
    out["failedCount"] = static_cast<std::uint64_t>(failures.size());
    out["failures"] = std::move(failures);
    return out;
}

}  // namespace tavrosen::core
