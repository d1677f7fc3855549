#pragma once
// System error messages as this service writes them: "connection refused",
// not "Connection refused", so they read well after "dial tcp ADDR: connect: ".
#include <boost/system/error_code.hpp>
#include <string>

namespace mp {

// The message with its first letter lowered, unless it starts an acronym
// ("RFS specific error" stays as it is).
std::string errorText(std::string message);
// strerror(err), lowered the same way.
std::string errorText(int err);
std::string errorText(const boost::system::error_code& ec);

}  // namespace mp
