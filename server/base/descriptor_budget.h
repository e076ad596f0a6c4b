#pragma once

#include <cstdint>

namespace tavrosen::descriptors {

// The descriptors this process may use, and how many of them media files
// may take: the rest stays for the listening socket, its clients and the
// server's own files, so that a show of more sounds than descriptors fails
// its last items instead of locking every client out.
struct Budget {
    std::uint64_t limit = 0;    // the soft open-file limit
    std::uint64_t reserve = 0;  // kept from media files
    std::uint64_t media = 0;    // open media files at the most (0: no bound)
};

// A quarter of the limit, at least 64 and at most 1024, is kept.
Budget budget_for_limit(std::uint64_t limit);
// Reads the open-file limit and bounds the media files by it.
Budget configure_from_process_limit();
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
