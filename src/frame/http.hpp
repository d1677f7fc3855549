#pragma once
// The request and answer types every handler sees, and the one way JSON
// answers and errors are written.
#include <boost/asio/awaitable.hpp>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/cancel.hpp"
#include "base/json.hpp"
#include "base/result.hpp"

namespace mp::frame {

// The most of a request body any endpoint reads (the candidate list's
// limit); the server keeps no more than this of a body.
inline constexpr std::size_t kMaxBodyRead = 524288;

struct Request {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // decoded path
  std::string rawQuery;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Path wildcards of the matched pattern, such as "id".
  std::map<std::string, std::string> params;
  // Ends when the client goes away or the server shuts down.
  ContextPtr ctx;

  std::string header(std::string_view name) const;  // first value, case-insensitive name
  // First value of a query parameter, "" when absent.
  std::string query(std::string_view key) const;
  std::string param(const std::string& name) const {
    auto it = params.find(name);
    return it == params.end() ? std::string() : it->second;
  }
};

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  void set(std::string name, std::string value);
  const std::string* get(std::string_view name) const;
};

// Compact JSON and one line feed, "application/json", "no-store". A value
// that cannot be encoded leaves the body empty.
template <class T>
void writeJSON(Response& w, int status, const T& value) {
  w.set("Content-Type", "application/json");
  w.set("Cache-Control", "no-store");
  w.status = status;
  std::string text = json::encode(value);
  if (!text.empty()) text += '\n';
  w.body = std::move(text);
}

struct ErrorBody {
  std::string Error;
  static constexpr auto jsonFields() { return std::make_tuple(json::field("error", &ErrorBody::Error)); }
};

inline void writeError(Response& w, int status, const mp::Error& err) {
  writeJSON(w, status, ErrorBody{err.message});
}
inline void writeError(Response& w, int status, std::string message) {
  writeJSON(w, status, ErrorBody{std::move(message)});
}

// The node's address and status files hold a line of text each.
inline constexpr size_t kNodeTextLimit = 4096;

// The whole file trimmed of Unicode white space. The read never waits and
// never takes more than kNodeTextLimit bytes: a FIFO, device or directory
// fails with "open PATH: not a regular file", a longer file with
// "read PATH: larger than 4 KiB", a missing one with kind NotFound. That is
// cheap enough for the threads that answer requests.
Result<std::string> readTrimmedText(const std::string& path);
// The same, "" when the file cannot be read.
std::string readTrimmed(const std::string& path);

// The plain-text not-found answer of the file server.
void writeNotFound(Response& w);

}  // namespace mp::frame
