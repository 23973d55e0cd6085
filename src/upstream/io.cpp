/*
 * Turns Boost.Asio error codes into Error values, giving end of stream one shared value that
 * callers can recognise.
 */
#include "upstream/io.h"

#include <boost/asio/error.hpp>

namespace movra::upstream {

const Error& ErrEOF() {
  static const Error e("EOF");
  return e;
}

Error SocketError(const boost::system::error_code& ec) {
  if (ec == boost::asio::error::eof) {
    return ErrEOF();
  }
  return Error(ec.message());
}

}  // namespace movra::upstream
