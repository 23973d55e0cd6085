/*
 * Turns socket error codes into the program's errors, keeping a closed connection and a local
 * shortage distinguishable from other failures.
 */
#include "upstream/io.h"

#include <boost/asio/error.hpp>
#include <boost/system/errc.hpp>

#include "upstream/client.h"

namespace movra::upstream {

const Error& ErrEOF() {
  static const Error e("EOF");
  return e;
}

bool LocalResourceShortage(const boost::system::error_code& ec) {
  namespace errc = boost::system::errc;
  // ENFILE is matched as a portable Boost condition, the others through Asio's own constants.
  return ec == boost::asio::error::no_descriptors ||   // EMFILE
         ec == errc::too_many_files_open_in_system ||  // ENFILE
         ec == boost::asio::error::no_buffer_space ||  // ENOBUFS
         ec == boost::asio::error::no_memory;          // ENOMEM
}

Error SocketError(const boost::system::error_code& ec) {
  if (ec == boost::asio::error::eof) {
    return ErrEOF();
  }
  if (LocalResourceShortage(ec)) {
    return ErrLocalResource().WithText(ec.message());
  }
  return Error(ec.message());
}

}  // namespace movra::upstream
