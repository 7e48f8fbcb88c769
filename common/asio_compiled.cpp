// Boost.Asio's out-of-line code, compiled once into the programs that hold a WebSocket
// (kestrune_beast) instead of in every file that includes Asio: under the sanitizers that repeated
// code made single files take minutes to compile.
#include <boost/asio/impl/src.hpp>
