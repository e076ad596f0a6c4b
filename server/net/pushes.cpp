/*
 * Builds a patch from the given members; type and op are written last, so members cannot override
 * them.
 */
#include "net/pushes.h"

#include <utility>

namespace tavrosen::net {

nlohmann::json doc_patch(std::string_view op, nlohmann::json members) {
    nlohmann::json patch = members.is_object() ? std::move(members) : nlohmann::json::object();
    patch["type"] = "doc_patch";
    patch["op"] = op;
    return patch;
}

}  // namespace tavrosen::net
