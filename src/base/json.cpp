/*
 * Writes and reads JSON. For output, formatNumber and appendString produce number and string text,
 * and Writer keeps one flag per open container recording whether it already holds an item, so it
 * knows where commas and, when indenting, newlines go. For input, lone surrogate escapes are first
 * rewritten, then Boost.JSON's basic_parser feeds TreeHandler, which builds a Value tree that
 * keeps numbers as their source text and object members in order, duplicates included. parseFirst
 * accepts anything after the first value, while parseWhole allows only whitespace there. The read
 * overloads then turn Values into typed fields, leaving the target alone on null.
 */
#include "base/json.hpp"

#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/text.hpp"

namespace mp::json {

// ---------------------------------------------------------------- writing

std::string formatNumber(double v) {
  // The empty result makes Writer::number write null and clear ok_.
  if (!std::isfinite(v)) return {};
  // Zero is handled apart so that negative zero keeps its sign.
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  // The shortest round-trip digits, laid out by hand: fixed notation from the
  // library prints large integers exactly (…168) where the shortest form is
  // padded with zeros (…000).
  char buf[64];
  // 1234.5 prints as "1.2345e+03", giving the digits "12345" and the exponent 3 below.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  bool neg = sci.front() == '-';
  if (neg) sci.remove_prefix(1);
  auto e = sci.find('e');
  int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  std::string out = neg ? "-" : "";
  double a = std::fabs(v);
  // 1.5e-7 comes out as "1.5e-7" and 1e21 as "1e+21"; everything in between is written without an
  // exponent.
  if (a < 1e-6 || a >= 1e21) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += exp < 0 ? "e-" : "e+";
    int x = exp < 0 ? -exp : exp;
    out += std::to_string(x);
    return out;
  }
  // For 1234.5, point is 4, giving "1234.5". For 0.00012 the exponent is -4, so point is -3,
  // giving "0." plus three zeros plus "12". For 1e20, point is 21, so the single digit gets twenty
  // zeros.
  int point = exp + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out += digits + std::string(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
  }
  return out;
}

void appendString(std::string& out, std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': case '>': case '&':
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    auto [r, n] = text::decodeRune(s, i);
    // A genuine U+FFFD takes three bytes in UTF-8, so a length of one marks a single invalid byte.
    if (r == 0xFFFD && n == 1) {
      out += "\\ufffd";
    } else if (r == 0x2028 || r == 0x2029) {
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

// Two spaces per open container.
void Writer::newline() {
  out_ += '\n';
  out_.append(hasItem_.size() * 2, ' ');
}

// A value right after its key sits on the key's line with no comma. At top level there is nothing
// before it. Otherwise a comma comes first unless this is the container's first item.
void Writer::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (hasItem_.empty()) return;
  if (hasItem_.back()) out_ += ',';
  hasItem_.back() = true;
  if (indent_) newline();
}

// The container counts as an item of its parent before its own flag is pushed.
void Writer::open(char c) {
  beforeValue();
  out_ += c;
  hasItem_.push_back(false);
}

void Writer::close(char c) {
  bool had = hasItem_.back();
  hasItem_.pop_back();
  // An empty container closes on the same line, giving "{}" rather than a brace on its own line.
  if (indent_ && had) newline();
  out_ += c;
}

void Writer::key(std::string_view k) {
  beforeValue();
  appendString(out_, k);
  out_ += indent_ ? ": " : ":";
  afterKey_ = true;
}

void Writer::string(std::string_view s) {
  beforeValue();
  appendString(out_, s);
}

void Writer::integer(int64_t v) {
  beforeValue();
  out_ += std::to_string(v);
}

void Writer::number(double v) {
  beforeValue();
  std::string s = formatNumber(v);
  // null keeps the output valid JSON, and ok_ records that a value was lost.
  if (s.empty()) {
    ok_ = false;
    s = "null";
  }
  out_ += s;
}

void Writer::boolean(bool v) {
  beforeValue();
  out_ += v ? "true" : "false";
}

void Writer::null() {
  beforeValue();
  out_ += "null";
}

void write(Writer& w, const std::string& v) { w.string(v); }
void write(Writer& w, bool v) { w.boolean(v); }
void write(Writer& w, int64_t v) { w.integer(v); }
void write(Writer& w, double v) { w.number(v); }
void write(Writer& w, const Time& v) { w.string(formatRFC3339(v)); }

namespace {

void writeSortedImpl(Writer& w, const Value& v) {
  switch (v.kind) {
    case Value::Kind::Null: w.null(); break;
    case Value::Kind::Bool: w.boolean(v.boolean); break;
    case Value::Kind::Number: {
      auto d = toDouble(v);
      w.number(d ? *d : 0);
      break;
    }
    case Value::Kind::String: w.string(v.text); break;
    case Value::Kind::Array:
      w.beginArray();
      for (const auto& e : v.items) writeSortedImpl(w, e);
      w.endArray();
      break;
    case Value::Kind::Object: {
      // Last occurrence wins; then byte order of names.
      std::vector<const std::pair<std::string, Value>*> ms;
      for (const auto& m : v.members) ms.push_back(&m);
      // The stable sort keeps equal names in input order, so the last of each run is the last
      // occurrence. For a:1, b:2, a:3 the sorted order is a:1, a:3, b:2; a:1 is skipped, giving
      // {"a":3,"b":2}.
      std::stable_sort(ms.begin(), ms.end(), [](auto* a, auto* b) { return a->first < b->first; });
      w.beginObject();
      for (size_t i = 0; i < ms.size(); ++i) {
        if (i + 1 < ms.size() && ms[i + 1]->first == ms[i]->first) continue;
        w.key(ms[i]->first);
        writeSortedImpl(w, ms[i]->second);
      }
      w.endObject();
      break;
    }
  }
}

}  // namespace

void writeSorted(Writer& w, const Value& v) { writeSortedImpl(w, v); }

// ---------------------------------------------------------------- reading

const char* Value::typeName() const {
  switch (kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return "bool";
    case Kind::Number: return "number";
    case Kind::String: return "string";
    case Kind::Array: return "array";
    case Kind::Object: return "object";
  }
  return "value";
}

// Scans every member and keeps the last match, which agrees with writeSorted; nullptr when the
// name is absent.
const Value* Value::find(std::string_view name) const {
  const Value* found = nullptr;
  for (const auto& [k, v] : members)
    if (k == name) found = &v;
  return found;
}

namespace {

// Builds the tree from parser events. Containers under construction sit on a
// stack; keys wait beside them until their value arrives.
struct TreeHandler {
  // The handler sets no size limits of its own; depth is bounded through the parse options.
  constexpr static std::size_t max_object_size = std::size_t(-1);
  constexpr static std::size_t max_array_size = std::size_t(-1);
  constexpr static std::size_t max_key_size = std::size_t(-1);
  constexpr static std::size_t max_string_size = std::size_t(-1);

  std::vector<Value> stack;
  std::vector<std::string> keys;
  // Collects the pieces of a key, string or number across the *_part callbacks; it is cleared
  // after each complete token.
  std::string part;
  Value root;
  bool done = false;

  // A finished value becomes the root when no container is open. Otherwise it is appended to the
  // innermost array, or paired with the innermost object's pending key; a nested object's key is
  // pushed after its parent's, so the back of keys is always the right one.
  void put(Value v) {
    if (stack.empty()) {
      root = std::move(v);
      done = true;
      return;
    }
    Value& top = stack.back();
    if (top.kind == Value::Kind::Array) {
      top.items.push_back(std::move(v));
    } else {
      top.members.emplace_back(std::move(keys.back()), std::move(v));
      keys.pop_back();
    }
  }

  using ec_t = boost::system::error_code;
  bool on_document_begin(ec_t&) { return true; }
  bool on_document_end(ec_t&) { return true; }
  bool on_object_begin(ec_t&) {
    Value v;
    v.kind = Value::Kind::Object;
    stack.push_back(std::move(v));
    return true;
  }
  bool on_object_end(std::size_t, ec_t&) {
    Value v = std::move(stack.back());
    stack.pop_back();
    put(std::move(v));
    return true;
  }
  bool on_array_begin(ec_t&) {
    Value v;
    v.kind = Value::Kind::Array;
    stack.push_back(std::move(v));
    return true;
  }
  // A finished array is handed on exactly as an object is.
  bool on_array_end(std::size_t n, ec_t& ec) { return on_object_end(n, ec); }
  bool on_key_part(boost::json::string_view s, std::size_t, ec_t&) {
    part.append(s.data(), s.size());
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, ec_t&) {
    part.append(s.data(), s.size());
    keys.push_back(std::move(part));
    part.clear();
    return true;
  }
  bool on_string_part(boost::json::string_view s, std::size_t, ec_t&) {
    part.append(s.data(), s.size());
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t, ec_t&) {
    part.append(s.data(), s.size());
    Value v;
    v.kind = Value::Kind::String;
    v.text = std::move(part);
    part.clear();
    put(std::move(v));
    return true;
  }
  bool on_number_part(boost::json::string_view s, ec_t&) {
    part.append(s.data(), s.size());
    return true;
  }
  bool number(boost::json::string_view s) {
    part.append(s.data(), s.size());
    Value v;
    v.kind = Value::Kind::Number;
    v.text = std::move(part);
    part.clear();
    put(std::move(v));
    return true;
  }
  bool on_int64(int64_t, boost::json::string_view s, ec_t&) { return number(s); }
  bool on_uint64(uint64_t, boost::json::string_view s, ec_t&) { return number(s); }
  bool on_double(double, boost::json::string_view s, ec_t&) { return number(s); }
  bool on_bool(bool b, ec_t&) {
    Value v;
    v.kind = Value::Kind::Bool;
    v.boolean = b;
    put(std::move(v));
    return true;
  }
  bool on_null(ec_t&) {
    put(Value{});
    return true;
  }
  bool on_comment_part(boost::json::string_view, ec_t&) { return true; }
  bool on_comment(boost::json::string_view, ec_t&) { return true; }
};

boost::json::parse_options parseOptions(size_t maxDepth) {
  boost::json::parse_options o;
  o.max_depth = maxDepth;
  // Invalid bytes stay in strings here; appendString and read(string) turn them into U+FFFD later.
  o.allow_invalid_utf8 = true;
  return o;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a "\uXXXX" escape at `at`, or -1.
int escapeAt(std::string_view data, size_t at) {
  if (at + 6 > data.size() || data[at] != '\\' || data[at + 1] != 'u') return -1;
  int u = 0;
  for (size_t i = at + 2; i < at + 6; ++i) {
    int d = hexValue(data[i]);
    if (d < 0) return -1;
    u = u * 16 + d;
  }
  return u;
}

// The parser refuses a surrogate escape without its partner; JSON's own
// grammar allows it, and it reads as U+FFFD. Each such escape is rewritten
// in place as "\ufffd", which is as long, so error offsets stay true.
// `data` itself when there is nothing to rewrite.
std::string_view replaceLoneSurrogates(std::string_view data, std::string& storage) {
  // Tracks whether the scan is inside a string so that only escapes are examined; quotes outside
  // strings open one.
  bool inString = false;
  for (size_t i = 0; i < data.size(); ++i) {
    char c = data[i];
    if (!inString) {
      if (c == '"') inString = true;
      continue;
    }
    if (c == '"') {
      inString = false;
      continue;
    }
    if (c != '\\') continue;
    int u = escapeAt(data, i);
    if (u < 0xD800 || u > 0xDFFF) {
      ++i;  // the escaped character, whatever it is
      continue;
    }
    if (u <= 0xDBFF) {
      int low = escapeAt(data, i + 6);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // i sits on the backslash; 11 more plus the loop's increment passes both six-character
        // escapes.
        i += 11;  // the whole pair
        continue;
      }
    }
    // The copy is made only at the first rewrite; later rewrites go into the same copy, which data
    // now views.
    if (storage.empty()) {
      storage.assign(data);
      data = storage;
    }
    storage.replace(i, 6, "\\ufffd");
    i += 5;
  }
  return data;
}

Error syntaxError(std::string_view data, size_t at, const boost::system::error_code& ec, size_t maxDepth) {
  // At end of input, empty or whitespace-only input gives "unexpected end of JSON input", and a
  // cut-off value gives "unexpected EOF".
  if (at >= data.size() || ec == boost::json::error::incomplete) {
    return Error(data.empty() || text::trimSpace(data).empty() ? "unexpected end of JSON input"
                                                               : "unexpected EOF");
  }
  // Otherwise the offending byte is quoted with its offset; a depth failure names the limit in
  // place of the parser's own text.
  std::string why = ec == boost::json::error::too_deep ? "nested deeper than " + std::to_string(maxDepth) + " levels"
                                                       : ec.message();
  return Error("invalid character " + text::quote(std::string(1, data[at])) + " at offset " +
               std::to_string(at) + ": " + why);
}

}  // namespace

Result<Value> parseFirst(std::string_view data) {
  std::string storage;
  data = replaceLoneSurrogates(data, storage);
  boost::json::basic_parser<TreeHandler> p(parseOptions(kMaxDepth));
  boost::system::error_code ec;
  // With no more input to come, write_some stops after one complete value and returns the bytes it
  // used.
  size_t n = p.write_some(false, data.data(), data.size(), ec);
  if (!ec && p.done()) return std::move(p.handler().root);
  // No error but no complete value means the input ran out.
  if (!ec) ec = boost::json::error::incomplete;
  // Position of the offending byte: the parser stops there.
  return syntaxError(data, n, ec, kMaxDepth);
}

Result<Value> parseWhole(std::string_view data, size_t maxDepth) {
  std::string storage;
  data = replaceLoneSurrogates(data, storage);
  boost::json::basic_parser<TreeHandler> p(parseOptions(maxDepth));
  boost::system::error_code ec;
  size_t n = p.write_some(false, data.data(), data.size(), ec);
  if (!ec && !p.done()) ec = boost::json::error::incomplete;
  if (ec) return syntaxError(data, n, ec, maxDepth);
  // Only the four JSON whitespace bytes may follow the value: "1 2" fails with '2' after the
  // top-level value.
  for (size_t i = n; i < data.size(); ++i) {
    char c = data[i];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
      return Error("invalid character " + text::quote(std::string(1, c)) +
                   " after top-level value");
  }
  return std::move(p.handler().root);
}

Result<int64_t> toInt64(const Value& v) {
  const std::string& s = v.text;
  // A fraction or exponent fails even when the value is whole: "1.0" and "1e3" are refused.
  if (s.find_first_of(".eE") != std::string::npos)
    return Error("json: cannot unmarshal number " + s + " into a value of type int64");
  int64_t out = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  // from_chars also refuses values outside int64, such as 9223372036854775808, and any trailing
  // text.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size())
    return Error("json: cannot unmarshal number " + s + " into a value of type int64");
  return out;
}

Result<double> toDouble(const Value& v) {
  const std::string& s = v.text;
  double out = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  // Overflowing text such as "1e400" fails here rather than reading as infinity.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size() || !std::isfinite(out))
    return Error("json: cannot unmarshal number " + s + " into a value of type float64");
  return out;
}

// A string given for an int64 field "n" reads "json: cannot unmarshal string into field "n" of
// type int64".
std::string typeError(const Value& v, std::string_view field, std::string_view want) {
  std::string s = "json: cannot unmarshal ";
  s += v.kind == Value::Kind::Number ? "number" : v.typeName();
  if (!field.empty()) {
    s += " into field \"";
    s += field;
    s += "\"";
  } else {
    s += " into a value";
  }
  s += " of type ";
  s += want;
  return s;
}

Status read(const Value& v, std::string& out, std::string_view field, const DecodeOptions&) {
  // null succeeds and leaves out unchanged; each read overload follows this rule.
  if (v.isNull()) return std::nullopt;
  if (v.kind != Value::Kind::String) return Error(typeError(v, field, "string"));
  // Invalid UTF-8 reads as U+FFFD, as every later writer would show it.
  std::string s;
  s.reserve(v.text.size());
  for (size_t i = 0; i < v.text.size();) {
    auto [r, n] = text::decodeRune(v.text, i);
    // Each invalid byte becomes the three-byte encoding of U+FFFD, matching what appendString
    // would write.
    if (r == 0xFFFD && n == 1) text::appendRune(s, 0xFFFD);
    else s.append(v.text, i, n);
    i += n;
  }
  out = std::move(s);
  return std::nullopt;
}

Status read(const Value& v, bool& out, std::string_view field, const DecodeOptions&) {
  if (v.isNull()) return std::nullopt;
  if (v.kind != Value::Kind::Bool) return Error(typeError(v, field, "bool"));
  out = v.boolean;
  return std::nullopt;
}

Status read(const Value& v, int64_t& out, std::string_view field, const DecodeOptions&) {
  if (v.isNull()) return std::nullopt;
  if (v.kind != Value::Kind::Number) return Error(typeError(v, field, "int64"));
  auto r = toInt64(v);
  if (!r) {
    // Rebuilt so the field name appears: 1.5 into field "n" gives "json: cannot unmarshal number
    // 1.5 into field "n" of type int64".
    std::string msg = "json: cannot unmarshal number " + v.text;
    if (!field.empty()) msg += " into field \"" + std::string(field) + "\"";
    return Error(msg + " of type int64");
  }
  out = *r;
  return std::nullopt;
}

Status read(const Value& v, double& out, std::string_view field, const DecodeOptions&) {
  if (v.isNull()) return std::nullopt;
  if (v.kind != Value::Kind::Number) return Error(typeError(v, field, "float64"));
  auto r = toDouble(v);
  if (!r) return r.error();
  out = *r;
  return std::nullopt;
}

Status read(const Value& v, Time& out, std::string_view field, const DecodeOptions&) {
  if (v.isNull()) return std::nullopt;
  if (v.kind != Value::Kind::String) return Error(typeError(v, field, "time"));
  auto t = parseRFC3339(v.text);
  if (!t) return t.error();
  out = *t;
  return std::nullopt;
}

// Without exact, ASCII letters compare case-insensitively, so "Name" matches "name".
bool nameMatches(std::string_view declared, std::string_view given, bool exact) {
  return exact ? declared == given : text::equalFoldASCII(declared, given);
}

}  // namespace mp::json
