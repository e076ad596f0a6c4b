#pragma once

#include <cstdint>

namespace tavrosen::descriptors {

// The descriptors this process may use, and how many of them media files
// may take: the rest stays for the server's own descriptors, its clients'
// connections and the files it opens as it runs, so that a show of more
// sounds than descriptors fails its last items while a save, a log line and
// a new client still find one.
struct Budget {
    std::uint64_t limit = 0;        // the soft open-file limit
    std::uint64_t own = 0;          // the server's own descriptors, as counted
    std::uint64_t connections = 0;  // what its clients' connections take at the most
    std::uint64_t margin = 0;       // for the files it opens as it runs
    std::uint64_t reserve = 0;      // own + connections + margin, within the limit
    std::uint64_t media = 0;        // open media files at the most (0: no bound)
};

// What the server opens beside its media as it runs, at the most at once: a
// save (its temporary file and its folder), a backup, a log rotation, the
// waveform cache, the analyses and transfers of the request pools, a device
// opened after start.
inline constexpr std::uint64_t kServerFileMargin = 64;

// The media files' part of the limit once the reserve is kept.
Budget budget_for_limit(std::uint64_t limit, std::uint64_t own, std::uint64_t connections);
// The descriptors this process holds now, less the media files counted
// against the budget.
std::uint64_t own_descriptors();
// Reads the open-file limit, counts the server's own descriptors and bounds
// the media files by the budget; connections is what the control server's
// connections may take. Called once the server listens, so that its own
// descriptors are open to be counted.
Budget configure_from_process_limit(std::uint64_t connections);
// The bound on open media files (0: none, as before anything is configured).
void set_media_limit(std::uint64_t media);
std::uint64_t media_limit();
std::uint64_t media_files_open();

// One open media file counted against the budget, for as long as it is held.
class MediaFileSlot {
public:
    MediaFileSlot() = default;
    ~MediaFileSlot() { release(); }
    MediaFileSlot(const MediaFileSlot&) = delete;
    MediaFileSlot& operator=(const MediaFileSlot&) = delete;

    // False, holding nothing, when the media files have used up their part.
    bool acquire();
    void release();
    bool held() const { return held_; }

private:
    bool held_ = false;
};

}  // namespace tavrosen::descriptors
