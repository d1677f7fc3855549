/*
 * Serves the console's embedded files by name, and the health answer. serveConsoleFile maps the
 * path to a top-level name and sets the type from the extension. parseRange then picks the whole
 * body (200), one slice (206) or a refusal (416); a list of ranges or a malformed header falls
 * back to the whole body.
 */
#include <charconv>

#include "frame/embedded_files.hpp"
#include "frame/routes.hpp"

namespace mp::frame {

namespace {

const EmbeddedFile* findFile(std::string_view name) {
  for (const auto& f : embeddedFiles())
    if (f.name == name) return &f;
  return nullptr;
}

std::string contentType(std::string_view name) {
  if (name.ends_with(".html")) return "text/html; charset=utf-8";
  if (name.ends_with(".js")) return "text/javascript; charset=utf-8";
  if (name.ends_with(".css")) return "text/css; charset=utf-8";
  return "application/octet-stream";
}

// Only a whole run of digits counts: "", "12x", "-1" and values beyond size_t all fail.
bool parseSize(std::string_view s, size_t& out) {
  if (s.empty()) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// One "bytes=a-b" range against a body of `size` bytes. Returns false for a
// header that asks for nothing this body has.
enum class RangeResult { None, Ok, Unsatisfiable };
RangeResult parseRange(std::string_view h, size_t size, size_t& start, size_t& len) {
  if (!h.starts_with("bytes=")) return RangeResult::None;
  h.remove_prefix(6);
  if (h.find(',') != std::string_view::npos) return RangeResult::None;  // several ranges: whole file
  auto dash = h.find('-');
  if (dash == std::string_view::npos) return RangeResult::None;
  std::string_view a = h.substr(0, dash), b = h.substr(dash + 1);
  size_t x = 0, y = 0;
  // Suffix form: "bytes=-500" on 1000 bytes gives start 500 and len 500; a larger count is clamped
  // to the whole body.
  if (a.empty()) {
    if (!parseSize(b, y)) return RangeResult::None;
    if (y == 0) return RangeResult::Unsatisfiable;
    if (y > size) y = size;
    start = size - y;
    len = y;
    return RangeResult::Ok;
  }
  // "bytes=100-" on 1000 bytes gives start 100 and len 900. So does "bytes=100-2000", once its end
  // is clamped to 999. A start at or past the end cannot overlap and gets 416.
  if (!parseSize(a, x)) return RangeResult::None;
  if (x >= size) return RangeResult::Unsatisfiable;
  if (b.empty()) {
    y = size - 1;
  } else {
    if (!parseSize(b, y) || y < x) return RangeResult::None;
    if (y >= size) y = size - 1;
  }
  start = x;
  len = y - x + 1;
  return RangeResult::Ok;
}

}  // namespace

boost::asio::awaitable<void> serveConsoleFile(Request& r, Response& w) {
  // The index is served only at "/", so its own name redirects there.
  if (r.path == "/index.html") {
    w.status = 301;
    w.set("Location", "./");
    co_return;
  }
  std::string_view name = r.path == "/" ? "index.html" : std::string_view(r.path).substr(1);
  // A name holding a slash is never looked up, so only top-level files are reachable.
  const EmbeddedFile* f = name.find('/') == std::string_view::npos ? findFile(name) : nullptr;
  if (!f) {
    writeNotFound(w);
    co_return;
  }
  w.set("Content-Type", contentType(f->name));
  w.set("Accept-Ranges", "bytes");
  size_t start = 0, len = f->content.size();
  // Without a Range header the result is None, and start and len still cover the whole body.
  switch (parseRange(r.header("Range"), f->content.size(), start, len)) {
    case RangeResult::Unsatisfiable:
      w.status = 416;
      w.set("Content-Range", "bytes */" + std::to_string(f->content.size()));
      w.set("Content-Type", "text/plain; charset=utf-8");
      w.body = "invalid range: failed to overlap\n";
      co_return;
    case RangeResult::Ok:
      w.status = 206;
      w.set("Content-Range", "bytes " + std::to_string(start) + "-" + std::to_string(start + len - 1) +
                                 "/" + std::to_string(f->content.size()));
      break;
    case RangeResult::None:
      w.status = 200;
      break;
  }
  w.body = std::string(f->content.substr(start, len));
  co_return;
}

boost::asio::awaitable<void> serveHealth(Request&, Response& w) {
  w.status = 200;
  w.set("Content-Type", "text/plain; charset=utf-8");
  w.body = "ok\n";
  co_return;
}

}  // namespace mp::frame
