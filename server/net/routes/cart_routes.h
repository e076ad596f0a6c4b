#pragma once

#include <cstdint>

#include <nlohmann/json_fwd.hpp>

namespace tavrosen::net {

class ControlServer;
class Router;

// Cart bindings and the preview: POST "/api/project/cart", DELETE
// "/api/project/cart/<int>", and GET, POST and DELETE "/api/preview". Every
// change is pushed; a refusal pushes nothing.
void add_cart_routes(Router& router, ControlServer& server);

// The "slot" member of a cart binding request, -1 when absent: a number is
// cut toward zero and bounded to the 64-bit range, so a slot beyond any
// int (4294967296, 1e30) is refused as out of range, never wrapped onto a
// small one. Another type raises the JSON library's type error.
std::int64_t cart_slot_member(const nlohmann::json& body);

}  // namespace tavrosen::net
