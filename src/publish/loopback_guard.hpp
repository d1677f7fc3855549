#pragma once
// Keeps rules from putting the management API (or anything else bound to this
// host's loopback) on the mesh. Two layers: the rule's text is refused when it
// spells a loopback or unspecified address or a localhost name in any form,
// and every address a dial resolves to is checked again before connecting, so
// names that resolve to loopback and this host's own addresses on the
// management port are caught too.
#include <boost/asio/ip/tcp.hpp>
#include <string_view>

#include "base/result.hpp"

namespace mp::publish {

// True when `host` is a literal loopback or unspecified address in any
// textual form the resolver accepts (127.1, 0x7f000001, ::ffff:127.0.0.1,
// [::1], ::1%lo, 0, ...) or the name localhost or *.localhost in any case.
bool namesLoopback(std::string_view host);

// True for 127.0.0.0/8, 0.0.0.0/8, ::1, :: and their IPv4-mapped and
// IPv4-compatible IPv6 forms.
bool isLoopbackOrUnspecified(const boost::asio::ip::address& addr);

// True when the kernel would deliver traffic for `addr` to this host itself.
bool isThisHost(const boost::asio::ip::address& addr);

// The dial-time check: refuses a resolved loopback or unspecified address,
// and any address of this host when the port is the management port.
Status checkDialTarget(const boost::asio::ip::tcp::endpoint& ep, int managementPort);

}  // namespace mp::publish
