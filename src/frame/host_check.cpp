#include "frame/host_check.hpp"

#include <boost/asio/ip/address.hpp>
#include <unistd.h>

#include "base/text.hpp"

namespace mp::frame {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The host part of a Host value: brackets of an IPv6 literal removed, the
// port dropped, a final dot of a fully qualified name dropped.
std::string_view hostPart(std::string_view h) {
  if (!h.empty() && h.front() == '[') {
    auto close = h.find(']');
    return close == std::string_view::npos ? std::string_view() : h.substr(1, close - 1);
  }
  if (auto colon = h.rfind(':'); colon != std::string_view::npos && h.find(':') == colon) h = h.substr(0, colon);
  if (!h.empty() && h.back() == '.') h.remove_suffix(1);
  return h;
}

}  // namespace

HostCheck::HostCheck(std::string_view allowed, std::string machineName) {
  while (!allowed.empty()) {
    auto comma = allowed.find(',');
    std::string name = lower(text::trimSpace(allowed.substr(0, comma)));
    allowed = comma == std::string_view::npos ? std::string_view() : allowed.substr(comma + 1);
    if (name == "*") any_ = true;
    if (!name.empty()) names_.push_back(std::move(name));
  }
  if (!machineName.empty()) names_.push_back(lower(machineName));
}

bool HostCheck::allows(std::string_view host) const {
  // No Host at all (HTTP/1.0 scripts) names nothing a browser could rebind.
  if (any_ || host.empty()) return true;
  std::string name = lower(hostPart(host));
  if (name.empty()) return false;
  boost::system::error_code ec;
  boost::asio::ip::make_address(name, ec);
  if (!ec) return true;
  if (name == "localhost" || name.ends_with(".localhost")) return true;
  for (const auto& n : names_)
    if (n == name) return true;
  return false;
}

std::string machineHostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

}  // namespace mp::frame
