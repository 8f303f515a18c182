// A TCP listener on 127.0.0.1 that never accepts nor reads: the system
// completes each connection from its backlog, and nothing ever answers. It
// stands for a wrong port, a stuck proxy or a firewall that lets the
// connection in.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <string>

namespace kavro::test {

struct DeafListener {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor{io, {boost::asio::ip::make_address("127.0.0.1"), 0}};

  std::string address() const {  // as agent.json names a server
    return "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  }
};

}  // namespace kavro::test
