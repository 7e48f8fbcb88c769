// Boost.Beast's out-of-line code (HTTP parser, WebSocket framing, deflate), compiled once into the
// programs that hold a WebSocket (kestrune_beast), for the same reason as asio_compiled.cpp.
#include <boost/beast/src.hpp>
