#pragma once
// Which names the API answers to. A page on a rebound name (evil.example
// pointed at this machine) sends its own name in Host and passes any
// same-origin check; refusing names the operator never gave stops it.
#include <string>
#include <string_view>
#include <vector>

namespace mp::frame {

class HostCheck {
 public:
  // `allowed`: the -allowed-hosts value, names separated by commas ("*"
  // turns the check off); `machineName`: this machine's host name.
  HostCheck(std::string_view allowed, std::string machineName);
  // Every name allowed.
  static HostCheck any() { return HostCheck("*", ""); }

  // `host` is a Host header value: a name or IP literal with an optional port.
  bool allows(std::string_view host) const;

 private:
  bool any_ = false;
  std::vector<std::string> names_;  // lower case
};

// This machine's host name, "" when it has none.
std::string machineHostName();

}  // namespace mp::frame
