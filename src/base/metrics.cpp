/*
 * Builds Prometheus text exposition. A family is found by name or created, and each sample stores
 * its value already formatted as text. text() then prints each family's HELP and TYPE lines,
 * followed by its samples, in the order they were added. collectProcess reads /proc/self and
 * /proc/stat and adds the process's own families to an Exposition the caller supplies.
 */
#include "base/metrics.hpp"

#include <dirent.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include "base/json.hpp"

namespace mp::metrics {

namespace {

const char* typeName(Type t) { return t == Type::Counter ? "counter" : "gauge"; }

// A missing or unreadable file gives an empty string; the callers below then add nothing for
// /proc/self/stat and use a boot time of 0 for /proc/stat.
std::string readAll(const char* path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace

std::string escapeLabelValue(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

std::string escapeHelp(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

// Whole numbers print as plain integers, so 2.0 comes out as "2"; other finite values use the JSON
// shortest exact form.
std::string formatValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // 9.2e18 lies just below the int64_t maximum (about 9.22e18), so the cast stays in range.
  if (v == std::floor(v) && std::fabs(v) < 9.2e18) return std::to_string(static_cast<int64_t>(v));
  return json::formatNumber(v);
}

Exposition::Family& Exposition::Family::add(std::vector<Label> labels, double value) {
  samples_.emplace_back(std::move(labels), formatValue(value));
  return *this;
}

Exposition::Family& Exposition::Family::add(std::vector<Label> labels, int64_t value) {
  samples_.emplace_back(std::move(labels), std::to_string(value));
  return *this;
}

// The search is linear by name. A later call with a different type or help text returns the
// existing family unchanged.
Exposition::Family& Exposition::family(std::string_view name, Type type, std::string_view help) {
  for (auto& f : families_)
    if (f->name_ == name) return *f;
  auto f = std::make_unique<Family>();
  f->name_ = std::string(name);
  f->help_ = std::string(help);
  f->type_ = type;
  families_.push_back(std::move(f));
  return *families_.back();
}

std::string Exposition::text() const {
  std::string out;
  for (const auto& f : families_) {
    out += "# HELP " + f->name_ + " " + escapeHelp(f->help_) + "\n";
    out += "# TYPE " + f->name_ + " " + typeName(f->type_) + "\n";
    for (const auto& [labels, value] : f->samples_) {
      out += f->name_;
      if (!labels.empty()) {
        out += '{';
        for (size_t i = 0; i < labels.size(); ++i) {
          if (i) out += ',';
          // Label names are written as given; only the value is escaped.
          out += labels[i].name + "=\"" + escapeLabelValue(labels[i].value) + "\"";
        }
        out += '}';
      }
      out += ' ';
      out += value;
      out += '\n';
    }
  }
  return out;
}

void collectProcess(Exposition& out) {
  // These convert /proc's clock-tick and page counts into seconds and bytes.
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double pageSize = static_cast<double>(::sysconf(_SC_PAGESIZE));

  // /proc/self/stat: the command name in parentheses may hold anything, so
  // the fields are counted from its closing parenthesis (field 3 onwards).
  std::string stat = readAll("/proc/self/stat");
  // The last ')' is used because the command name may itself contain ')'.
  auto close = stat.rfind(')');
  if (close != std::string::npos) {
    std::istringstream in(stat.substr(close + 1));
    std::vector<std::string> f;  // f[0] is field 3
    for (std::string s; in >> s;) f.push_back(s);
    // Field n of the stat line is f[n - 3]; a field past the end reads as 0.
    auto field = [&](size_t n) -> double { return n - 3 < f.size() ? std::strtod(f[n - 3].c_str(), nullptr) : 0; };
    if (f.size() >= 22) {
      // Fields 14 and 15 are user and system time in ticks; for example, 250 + 50 ticks at 100 per
      // second gives 3 seconds.
      out.family("process_cpu_seconds_total", Type::Counter, "Total user and system CPU time spent in seconds.")
          .add((field(14) + field(15)) / ticks);
      // Field 24 is the resident set size in pages.
      out.family("process_resident_memory_bytes", Type::Gauge, "Resident memory size in bytes.")
          .add(field(24) * pageSize);
      // Start time is in ticks since boot; boot time is in /proc/stat.
      std::istringstream sys(readAll("/proc/stat"));
      double boot = 0;
      for (std::string line; std::getline(sys, line);)
        if (line.rfind("btime ", 0) == 0) boot = std::strtod(line.c_str() + 6, nullptr);
      out.family("process_start_time_seconds", Type::Gauge, "Start time of the process since unix epoch in seconds.")
          .add(boot + field(22) / ticks);
    }
  }

  if (DIR* d = ::opendir("/proc/self/fd")) {
    int64_t n = 0;
    const int own = ::dirfd(d);
    while (dirent* e = ::readdir(d)) {
      // This skips "." and "..".
      if (e->d_name[0] == '.') continue;
      if (std::atoi(e->d_name) == own) continue;  // the listing's own descriptor
      ++n;
    }
    ::closedir(d);
    out.family("process_open_fds", Type::Gauge, "Number of open file descriptors.").add(n);
  }
}

}  // namespace mp::metrics
