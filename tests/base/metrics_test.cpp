/*
 * Checks the text exposition: escaping of label values and help text, number formatting, the order
 * in which an Exposition writes families and samples, and the process figures collectProcess adds.
 * Each test builds its own Exposition and compares text() either whole or through single samples
 * read by sampleOf, which reflects the live state of the test process.
 */
#include "base/metrics.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <unistd.h>

namespace mp::metrics {
namespace {

// Label values escape only backslash, double quote and newline, while help text escapes backslash
// and newline but keeps quotes as they are.
TEST(Metrics, EscapesLabelValuesAndHelpAsTheFormatRequires) {
  const std::pair<std::string, std::string> labels[] = {
      {"plain", "plain"},
      {"a\\b", "a\\\\b"},
      {"say \"hi\"", "say \\\"hi\\\""},
      {"two\nlines", "two\\nlines"},
      {"tab\tand\r", "tab\tand\r"},  // only the three are escaped
      {"\\\"\n", "\\\\\\\"\\n"},
      {"日本語", "日本語"},
  };
  for (const auto& [in, want] : labels) EXPECT_EQ(escapeLabelValue(in), want) << in;
  EXPECT_EQ(escapeHelp("a \"quoted\" back\\slash\nline"), "a \"quoted\" back\\\\slash\\nline");
}

// Large integers print in full rather than in exponent form.
TEST(Metrics, FormatsValuesExactly) {
  const std::pair<double, std::string> cases[] = {
      {0, "0"}, {1, "1"}, {-3, "-3"}, {1.5, "1.5"}, {1234567890123.0, "1234567890123"},
      {0.1, "0.1"}, {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"}, {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(formatValue(v), want);
}

// Families come out in the order first added, each with HELP and TYPE and
// its samples together, even when samples are added in between others.
TEST(Metrics, WritesFamiliesInFirstUseOrderWithTheirSamplesTogether) {
  Exposition e;
  auto& up = e.family("x_up", Type::Gauge, "Whether x is up.");
  auto& total = e.family("x_bytes_total", Type::Counter, "Bytes\nmoved.");
  up.add({{"rule", "a"}, {"name", "A \"one\""}}, int64_t{1});
  // 9007199254740993 is 2^53 + 1, which no double can hold, so integer samples must reach the text
  // without becoming doubles.
  total.add({{"rule", "a"}}, int64_t{9007199254740993});
  // Asking for x_up again returns the first family: the new help text is dropped and the sample
  // joins that family's block.
  e.family("x_up", Type::Gauge, "ignored").add({{"rule", "b"}, {"name", "b\\"}}, int64_t{0});
  // A family with no samples still writes its HELP and TYPE lines.
  e.family("x_empty", Type::Gauge, "Nothing yet.");
  e.family("x_plain", Type::Gauge, "No labels.").add(2.5);
  EXPECT_EQ(e.text(),
            "# HELP x_up Whether x is up.\n"
            "# TYPE x_up gauge\n"
            "x_up{rule=\"a\",name=\"A \\\"one\\\"\"} 1\n"
            "x_up{rule=\"b\",name=\"b\\\\\"} 0\n"
            "# HELP x_bytes_total Bytes\\nmoved.\n"
            "# TYPE x_bytes_total counter\n"
            "x_bytes_total{rule=\"a\"} 9007199254740993\n"
            "# HELP x_empty Nothing yet.\n"
            "# TYPE x_empty gauge\n"
            "# HELP x_plain No labels.\n"
            "# TYPE x_plain gauge\n"
            "x_plain 2.5\n");
  EXPECT_EQ(Exposition().text(), "");
}

// Parses the number after the first line that starts with name and a space, and returns -1 when
// there is none, which then fails the checks that follow.
double sampleOf(const std::string& text, const std::string& name) {
  auto at = text.find("\n" + name + " ");
  if (at == std::string::npos) return -1;
  return std::stod(text.substr(at + name.size() + 2));
}

TEST(Metrics, ProcessFiguresAreThisProcesses) {
  Exposition e;
  collectProcess(e);
  std::string t = e.text();
  for (const char* n : {"process_cpu_seconds_total", "process_resident_memory_bytes", "process_start_time_seconds",
                        "process_open_fds"})
    EXPECT_NE(t.find("# TYPE " + std::string(n) + " "), std::string::npos) << n << "\n" << t;
  EXPECT_NE(t.find("# TYPE process_cpu_seconds_total counter\n"), std::string::npos);

  // A descriptor opened now shows up in the count.
  double fds = sampleOf(t, "process_open_fds");
  // dup adds exactly one descriptor, so a second collection must count exactly one more.
  int extra = ::dup(0);
  Exposition again;
  collectProcess(again);
  EXPECT_EQ(sampleOf(again.text(), "process_open_fds"), fds + 1);
  ::close(extra);

  EXPECT_GT(sampleOf(t, "process_resident_memory_bytes"), 1 << 20);
  double start = sampleOf(t, "process_start_time_seconds");
  double now = static_cast<double>(::time(nullptr));
  // One second of slack covers rounding between the two clock readings.
  EXPECT_LE(start, now + 1);
  EXPECT_GT(start, now - 3600) << "the test process started within the hour";
  EXPECT_GE(sampleOf(t, "process_cpu_seconds_total"), 0);
}

}  // namespace
}  // namespace mp::metrics
