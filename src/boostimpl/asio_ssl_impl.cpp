// The one translation unit that compiles Boost.Asio's TLS layer (separate compilation).
#include <boost/asio/ssl/impl/src.hpp>
