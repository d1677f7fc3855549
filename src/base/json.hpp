#pragma once
// JSON as the service speaks it: answers compact, state files indented by two
// spaces, <, > and & escaped, members in declaration order, numbers in their
// shortest exact form. Reading goes through an event parser into a small tree
// whose numbers keep their source text, so conversions are exact.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "base/time.hpp"

namespace mp::json {

// ---------------------------------------------------------------- writing

// Shortest text that reads back as the same double: plain decimal for
// magnitudes in [1e-6, 1e21), exponent form otherwise (1e+21, 1e-7).
// Empty for NaN and infinities, which JSON cannot carry.
std::string formatNumber(double v);
void appendString(std::string& out, std::string_view s);

class Writer {
 public:
  explicit Writer(bool indent = false) : indent_(indent) {}

  void beginObject() { open('{'); }
  void endObject() { close('}'); }
  void beginArray() { open('['); }
  void endArray() { close(']'); }
  void key(std::string_view k);
  void string(std::string_view s);
  void integer(int64_t v);
  void number(double v);
  void boolean(bool v);
  void null();

  // False once a value could not be written (NaN or infinity).
  bool ok() const { return ok_; }
  std::string& str() { return out_; }

 private:
  void open(char c);
  void close(char c);
  void beforeValue();
  void newline();

  bool indent_;
  bool ok_ = true;
  std::string out_;
  // Per open container: whether it has a member yet.
  std::vector<bool> hasItem_;
  bool afterKey_ = false;
};

// ---------------------------------------------------------------- reading

struct Value;
using Array = std::vector<Value>;
// Members in document order; duplicates kept (readers decide which wins).
using Object = std::vector<std::pair<std::string, Value>>;

struct Value {
  enum class Kind { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  // String content, or the number's source text.
  std::string text;
  Array items;
  Object members;

  bool isNull() const { return kind == Kind::Null; }
  const char* typeName() const;
  // The last member of that exact name, or null.
  const Value* find(std::string_view name) const;
};

// Containers nested deeper than this fail ("... nested deeper than 10000 levels").
inline constexpr size_t kMaxDepth = 10000;

// Parses the first JSON value of `data`. Content after it is left unread.
// Empty input and a value cut short both fail. A \u escape of half a
// surrogate pair that has no partner reads as U+FFFD.
Result<Value> parseFirst(std::string_view data);
// Parses `data` as exactly one JSON value, white space around it allowed;
// containers nested deeper than `maxDepth` fail.
Result<Value> parseWhole(std::string_view data, size_t maxDepth = kMaxDepth);

// Exact number conversions from a number's source text.
Result<int64_t> toInt64(const Value& v);
Result<double> toDouble(const Value& v);

// Writes a tree; object members sorted by name bytes, the last of duplicates winning.
void writeSorted(Writer& w, const Value& v);

// ---------------------------------------------------------------- records

enum FieldFlags : unsigned { kNone = 0, kOmitEmpty = 1 };

template <class C, class M>
struct Field {
  std::string_view name;
  M C::*member;
  unsigned flags;
};

template <class C, class M>
constexpr Field<C, M> field(std::string_view name, M C::*member, unsigned flags = kNone) {
  return {name, member, flags};
}

template <class T>
concept Record = requires { T::jsonFields(); };

// A type with a reading rule of its own provides these two members.
template <class T>
concept CustomJSON = requires(T t, const T ct, Writer& w, const Value& v) {
  { ct.writeJSON(w) };
  { t.readJSON(v) } -> std::same_as<Status>;
  { ct.isEmptyJSON() } -> std::same_as<bool>;
};

struct DecodeOptions {
  // Request bodies refuse undeclared members; state files ignore them.
  bool refuseUnknown = true;
};

// Encoding ------------------------------------------------------------

void write(Writer& w, const std::string& v);
void write(Writer& w, bool v);
void write(Writer& w, int64_t v);
void write(Writer& w, double v);
void write(Writer& w, const Time& v);
template <class T> void write(Writer& w, const std::vector<T>& v);
template <class T> void write(Writer& w, const std::optional<T>& v);
template <class T> void write(Writer& w, const std::map<std::string, T>& v);
template <Record T> void write(Writer& w, const T& v);
template <CustomJSON T> void write(Writer& w, const T& v) { v.writeJSON(w); }

template <class T>
void write(Writer& w, const std::vector<T>& v) {
  w.beginArray();
  for (const auto& e : v) write(w, e);
  w.endArray();
}

template <class T>
void write(Writer& w, const std::optional<T>& v) {
  if (v) write(w, *v);
  else w.null();
}

template <class T>
void write(Writer& w, const std::map<std::string, T>& v) {
  w.beginObject();
  for (const auto& [k, e] : v) {
    w.key(k);
    write(w, e);
  }
  w.endObject();
}

inline bool isEmpty(const std::string& v) { return v.empty(); }
inline bool isEmpty(bool v) { return !v; }
inline bool isEmpty(int64_t v) { return v == 0; }
inline bool isEmpty(double v) { return v == 0; }
inline bool isEmpty(const Time&) { return false; }
template <class T> bool isEmpty(const std::vector<T>& v) { return v.empty(); }
template <class T> bool isEmpty(const std::optional<T>& v) { return !v || isEmpty(*v); }
template <CustomJSON T> bool isEmpty(const T& v) { return v.isEmptyJSON(); }
template <Record T> bool isEmpty(const T&) { return false; }

template <Record T>
void write(Writer& w, const T& v) {
  w.beginObject();
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& fd) {
          const auto& m = v.*(fd.member);
          if ((fd.flags & kOmitEmpty) && isEmpty(m)) return;
          w.key(fd.name);
          write(w, m);
        };
        (one(f), ...);
      },
      T::jsonFields());
  w.endObject();
}

// Compact text (no final line feed); empty when the value cannot be written.
template <class T>
std::string encode(const T& v) {
  Writer w(false);
  write(w, v);
  return w.ok() ? std::move(w.str()) : std::string();
}

// Two-space indented text (no final line feed).
template <class T>
std::string encodeIndented(const T& v) {
  Writer w(true);
  write(w, v);
  return w.ok() ? std::move(w.str()) : std::string();
}

// Decoding ------------------------------------------------------------

std::string typeError(const Value& v, std::string_view field, std::string_view want);

Status read(const Value& v, std::string& out, std::string_view field, const DecodeOptions&);
Status read(const Value& v, bool& out, std::string_view field, const DecodeOptions&);
Status read(const Value& v, int64_t& out, std::string_view field, const DecodeOptions&);
Status read(const Value& v, double& out, std::string_view field, const DecodeOptions&);
Status read(const Value& v, Time& out, std::string_view field, const DecodeOptions&);
template <class T>
Status read(const Value& v, std::vector<T>& out, std::string_view field, const DecodeOptions& o);
template <class T>
Status read(const Value& v, std::optional<T>& out, std::string_view field, const DecodeOptions& o);
template <Record T>
Status read(const Value& v, T& out, std::string_view field, const DecodeOptions& o);
template <CustomJSON T>
Status read(const Value& v, T& out, std::string_view, const DecodeOptions&) {
  return out.readJSON(v);
}

template <class T>
Status read(const Value& v, std::vector<T>& out, std::string_view field, const DecodeOptions& o) {
  if (v.isNull()) {
    out.clear();
    return std::nullopt;
  }
  if (v.kind != Value::Kind::Array) return Error(typeError(v, field, "array"));
  std::vector<T> items;
  items.reserve(v.items.size());
  for (const auto& e : v.items) {
    T item{};
    if (auto err = read(e, item, field, o)) return err;
    items.push_back(std::move(item));
  }
  out = std::move(items);
  return std::nullopt;
}

template <class T>
Status read(const Value& v, std::optional<T>& out, std::string_view field, const DecodeOptions& o) {
  if (v.isNull()) {
    out.reset();
    return std::nullopt;
  }
  T item{};
  if (auto err = read(v, item, field, o)) return err;
  out = std::move(item);
  return std::nullopt;
}

bool nameMatches(std::string_view declared, std::string_view given, bool exact);

template <Record T>
Status read(const Value& v, T& out, std::string_view field, const DecodeOptions& o) {
  // A null leaves the record as it stood, defaults included.
  if (v.isNull()) return std::nullopt;
  if (v.kind != Value::Kind::Object) return Error(typeError(v, field, "object"));
  for (const auto& [name, mv] : v.members) {
    Status err;
    bool found = false;
    for (bool exact : {true, false}) {
      std::apply(
          [&](const auto&... f) {
            auto one = [&](const auto& fd) {
              if (found || !nameMatches(fd.name, name, exact)) return;
              found = true;
              err = read(mv, out.*(fd.member), fd.name, o);
            };
            (one(f), ...);
          },
          T::jsonFields());
      if (found) break;
    }
    if (err) return err;
    if (!found && o.refuseUnknown) return Error("json: unknown field \"" + name + "\"");
  }
  return std::nullopt;
}

// Decodes one value (already parsed) into `out`, which keeps its starting
// values for members the text leaves out.
template <class T>
Status decodeValue(const Value& v, T& out, const DecodeOptions& o = {}) {
  return read(v, out, "", o);
}

// The request-body convention: the first JSON value of the first `limit`
// bytes, trailing content ignored.
template <class T>
Status decodeBody(std::string_view body, size_t limit, T& out) {
  if (body.size() > limit) body = body.substr(0, limit);
  auto parsed = parseFirst(body);
  if (!parsed) return parsed.error();
  return decodeValue(*parsed, out, DecodeOptions{true});
}

}  // namespace mp::json
