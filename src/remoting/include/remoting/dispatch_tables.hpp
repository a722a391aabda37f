#pragma once

#include <vector>

#include <server/application.hpp>
#include <server/handler_dispatcher.hpp>
#include <server/rpc_dispatcher.hpp>

// The two tables that the start-up hands to the server's dispatchers: every
// JSON-RPC method with its command and every URL route with its handler.
namespace media::remoting {

// One entry per method, in name order.
std::vector<rpc_method> rpc_methods();
// The routes in match order: the first pattern that matches wins.
std::vector<url_route> url_routes();

// The tables and the vocabulary of the commands, as the start-up takes them.
handler_library make_handler_library();

}  // namespace media::remoting
