#pragma once
// Just enough URI parsing to dial a peer: the scheme and the authority's
// host and port, with the strictness of a general URL parser (a port must be
// numeric, a host may not hold characters a URL forbids there), so that a
// peer the node would reject is not measured either.
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace mp::discovery {

struct PeerURI {
  std::string scheme;  // lower case; empty when the text has none
  std::string host;    // authority without user information: "h:1", "[::1]:2"; escapes decoded
};

Result<PeerURI> parsePeerURI(std::string_view text);

// The port after the host's last colon when it is a valid one ("" otherwise),
// IPv6 brackets respected.
std::string_view uriPort(std::string_view host);

}  // namespace mp::discovery
