#pragma once

#include <algorithm>
#include <memory>
#include <vector>

namespace tavrosen::audio {

// Keeps replaced snapshots (topologies, device lists, closed devices) alive
// until no other thread holds them, so the render thread and the device
// callbacks never perform the last release. Guarded by its owner's mutex;
// drained on control and decode threads only.
class RetireList {
public:
    template <typename T>
    void retire(std::shared_ptr<T> object) {
        if (object != nullptr) held_.push_back(std::shared_ptr<const void>(std::move(object)));
    }
    // Releases every entry that only this list still holds.
    void drain() {
        held_.erase(std::remove_if(held_.begin(), held_.end(),
                                   [](const std::shared_ptr<const void>& p) { return p.use_count() <= 1; }),
                    held_.end());
    }
    std::size_t size() const { return held_.size(); }
    void clear() { held_.clear(); }

private:
    std::vector<std::shared_ptr<const void>> held_;
};

}  // namespace tavrosen::audio
