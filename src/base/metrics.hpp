#pragma once
// Metrics in the Prometheus text exposition format (version 0.0.4). Every
// part of the service adds its families to one Exposition per scrape; a
// family keeps its samples together and comes out where it was first added.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mp::metrics {

inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

enum class Type { Counter, Gauge };

struct Label {
  std::string name;
  std::string value;
};

class Exposition {
 public:
  class Family {
   public:
    // One sample of the family, named as the family.
    Family& add(std::vector<Label> labels, double value);
    Family& add(std::vector<Label> labels, int64_t value);
    Family& add(double value) { return add({}, value); }
    Family& add(int64_t value) { return add({}, value); }

   private:
    friend class Exposition;
    std::string name_, help_;
    Type type_ = Type::Gauge;
    std::vector<std::pair<std::vector<Label>, std::string>> samples_;
  };

  // The family of that name, made with the help text and type on first use.
  Family& family(std::string_view name, Type type, std::string_view help);

  // HELP and TYPE, then the samples, for every family; a family without
  // samples still declares itself.
  std::string text() const;

 private:
  // Stable addresses: callers keep a Family& while adding others.
  std::vector<std::unique_ptr<Family>> families_;
};

// What part of the service contributes its families through.
using Collector = std::function<void(Exposition&)>;

// A label value with backslash, double quote and line feed escaped.
std::string escapeLabelValue(std::string_view v);
// A help text with backslash and line feed escaped.
std::string escapeHelp(std::string_view v);
// A sample value: integers exactly, NaN and infinities as the format spells them.
std::string formatValue(double v);

// The process's own figures from /proc/self: open descriptors, resident
// memory, start time and CPU seconds, under their usual names.
void collectProcess(Exposition& out);

}  // namespace mp::metrics
