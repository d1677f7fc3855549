#pragma once
// The public peer directory: an HTML page listing peers in tables under
// country headings. Only the rows it marks "statusgood" are taken.
#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.hpp"
#include "base/http_client.hpp"
#include "base/result.hpp"
#include "discovery/public_peer.hpp"

namespace mp::discovery {

inline constexpr size_t kMaxDirectoryPage = 2 * 1024 * 1024;

// GET `url` (15 seconds for everything, the body cut at 2 MiB) and parse it.
// A status other than 200 fails with "public peers returned 404 Not Found".
boost::asio::awaitable<Result<std::vector<PublicPeer>>> fetchPublicPeers(HTTPClient& http, ContextPtr ctx,
                                                                         std::string url);

// The "statusgood" rows in page order; never fails, whatever the page holds.
std::vector<PublicPeer> parsePublicPeersHTML(std::string_view page);

// Country names separated by commas or line breaks, trimmed, blanks dropped;
// absent for blank text, so a text of separators only gives an empty list.
std::optional<std::vector<std::string>> splitCountries(std::string_view text);

// The peers whose country is one of `countries` (whole names, any case);
// every peer when no usable name is given.
std::vector<PublicPeer> filterPeersByCountries(std::vector<PublicPeer> peers, const std::vector<std::string>& countries);

}  // namespace mp::discovery
