/*
 * Lower-cases the first letter of a message unless the second letter is also upper case:
 * "Connection refused" becomes "connection refused", while "TLS error" stays as it is. errno
 * values go through strerror and error codes through their message.
 */
#include "base/error_text.hpp"

#include <cstring>

namespace mp {

namespace {
bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
}  // namespace

std::string errorText(std::string message) {
  if (!message.empty() && isUpper(message[0]) && !(message.size() > 1 && isUpper(message[1])))
    message[0] = static_cast<char>(message[0] - 'A' + 'a');
  return message;
}

std::string errorText(int err) { return errorText(std::string(std::strerror(err))); }

std::string errorText(const boost::system::error_code& ec) { return errorText(ec.message()); }

}  // namespace mp
