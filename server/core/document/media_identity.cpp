/*
 * Compares paths as normalised text, so symbolic links are not resolved and letter case counts.
 */
#include "core/document/media_identity.h"

namespace tavrosen::core::detail {

bool same_media_identity(const std::filesystem::path& a, const std::filesystem::path& b) {
    return a.lexically_normal().compare(b.lexically_normal()) == 0;
}

}  // namespace tavrosen::core::detail
