/*
 * Tests for parseOptions, which takes the arguments without the program name and returns the
 * options together with exitStatus: -1 means carry on, 0 follows help, and 2 follows a bad option,
 * with messages and usage on standard error. A value comes from a fixed default, is replaced by a
 * non-empty environment variable, and is replaced again by a command-line flag. The fixture clears
 * the environment before each test, so setenv calls made inside a test affect only that test.
 */
#include "frame/options.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace mp::frame {
namespace {

class OptionsTest : public ::testing::Test {
 protected:
  // Clears every environment variable these tests read, so the defaults below hold whatever the
  // machine's environment or an earlier test has set.
  void SetUp() override {
    for (const char* v : {"DATA_DIR", "RUN_DIR", "YGGDRASIL_DATA_DIR", "YGGDRASIL_SCRIPT", "PUBLIC_PEERS_URL", "LOG_CONNECTIONS"})
      ::unsetenv(v);
  }
};

TEST_F(OptionsTest, DefaultsAndEnvironment) {
  // An empty argument list leaves only defaults and environment in play; -1 shows parsing did not
  // ask the process to end.
  auto p = parseOptions({});
  EXPECT_EQ(p.exitStatus, -1);
  EXPECT_EQ(p.options.listen, ":8080");
  EXPECT_EQ(p.options.dataDir, "/var/lib/meshporter");
  EXPECT_EQ(p.options.runDir, "/run/yggdrasil");
  EXPECT_EQ(p.options.yggdrasilDataDir, "/var/lib/yggdrasil");
  EXPECT_EQ(p.options.yggdrasilScript, "/usr/local/bin/start-yggdrasil");
  EXPECT_EQ(p.options.publicPeersURL, "https://publicpeers.neilalexander.dev/");
  EXPECT_FALSE(p.options.healthcheck);

  ::setenv("DATA_DIR", "", 1);  // set but empty counts as unset
  ::setenv("RUN_DIR", "/tmp/run", 1);
  // An empty DATA_DIR falls back to the default while a non-empty RUN_DIR replaces its default.
  p = parseOptions({});
  EXPECT_EQ(p.options.dataDir, "/var/lib/meshporter");
  EXPECT_EQ(p.options.runDir, "/tmp/run");

  ::setenv("DATA_DIR", "/env/data", 1);
  // DATA_DIR is still set to /env/data here, so this checks that the flag outranks the
  // environment.
  p = parseOptions({"-data-dir", "/cli/data"});
  EXPECT_EQ(p.options.dataDir, "/cli/data");
}

// The connection log: off unless the option or the environment turns it on;
// the option wins, and an environment value that is no boolean leaves it off.
TEST_F(OptionsTest, LogConnectionsFromOptionOrEnvironment) {
  struct Case {
    const char* env;
    std::vector<std::string> args;
    bool on;
  };
  // Only "1" and "true" turn the log on from the environment, and "yes" does not. A bare
  // -log-connections means true and beats an environment "0", an explicit =false beats "true", and
  // a double dash works like a single one.
  const Case cases[] = {
      {nullptr, {}, false},
      {"", {}, false},
      {"1", {}, true},
      {"true", {}, true},
      {"yes", {}, false},
      {"0", {"-log-connections"}, true},
      {"true", {"-log-connections=false"}, false},
      {nullptr, {"--log-connections=1"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env ? c.env : "(unset)");
    // Each row sets or clears the variable itself because the rows share one process environment.
    if (c.env) ::setenv("LOG_CONNECTIONS", c.env, 1);
    else ::unsetenv("LOG_CONNECTIONS");
    auto p = parseOptions(c.args);
    // A non-boolean environment value such as "yes" is ignored rather than fatal, so the status
    // stays -1.
    EXPECT_EQ(p.exitStatus, -1);
    EXPECT_EQ(p.options.logConnections, c.on);
  }
}

TEST_F(OptionsTest, SyntaxForms) {
  struct Case {
    std::vector<std::string> args;
    std::string listen;
    bool health;
    std::string script;
  };
  // Both one and two dashes are accepted, and a value may follow "=" or come as the next argument.
  // A boolean takes a value only through "=", so "-healthcheck=false" leaves ":2" free for
  // -listen. An empty value given either way yields an empty script.
  const Case cases[] = {
      {{"-listen", "127.0.0.1:1"}, "127.0.0.1:1", false, "/usr/local/bin/start-yggdrasil"},
      {{"--listen=:9"}, ":9", false, "/usr/local/bin/start-yggdrasil"},
      {{"-healthcheck"}, ":8080", true, "/usr/local/bin/start-yggdrasil"},
      {{"-healthcheck=false", "-listen", ":2"}, ":2", false, "/usr/local/bin/start-yggdrasil"},
      {{"--healthcheck=true"}, ":8080", true, "/usr/local/bin/start-yggdrasil"},
      {{"-yggdrasil-script="}, ":8080", false, ""},
      {{"-yggdrasil-script", ""}, ":8080", false, ""},
      // The first non-option stops parsing; what follows is not applied.
      {{"-listen", ":3", "extra", "-healthcheck"}, ":3", false, "/usr/local/bin/start-yggdrasil"},
      {{"--", "-listen", ":4"}, ":8080", false, "/usr/local/bin/start-yggdrasil"},
      {{"-", "-listen", ":4"}, ":8080", false, "/usr/local/bin/start-yggdrasil"},
  };
  for (const auto& c : cases) {
    auto p = parseOptions(c.args);
    EXPECT_EQ(p.exitStatus, -1);
    EXPECT_EQ(p.options.listen, c.listen);
    EXPECT_EQ(p.options.healthcheck, c.health);
    EXPECT_EQ(p.options.yggdrasilScript, c.script);
  }
}

TEST_F(OptionsTest, HelpAndBadOptionsEndTheProcess) {
  // Help ends with status 0 and a bad option with 2, and both print the usage. The help rows use
  // an empty message, which find matches at position 0.
  struct Case { std::vector<std::string> args; int status; std::string message; };
  const Case cases[] = {
      {{"-h"}, 0, ""},
      {{"--help"}, 0, ""},
      {{"-nope"}, 2, "flag provided but not defined: -nope"},
      {{"-listen"}, 2, "flag needs an argument: -listen"},
      {{"-healthcheck=maybe"}, 2, "invalid boolean value \"maybe\" for -healthcheck"},
      {{"---listen=x"}, 2, "bad flag syntax: ---listen=x"},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    auto p = parseOptions(c.args);
    // CaptureStderr and GetCapturedStderr collect everything written to standard error between the
    // two calls.
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(p.exitStatus, c.status);
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    EXPECT_NE(err.find("Usage of meshporter:"), std::string::npos);
  }
}

TEST_F(OptionsTest, UsageListsEveryOptionWithHelpAndDefault) {
  ::setenv("DATA_DIR", "/env/data", 1);
  ::testing::internal::CaptureStderr();
  parseOptions({"-h"});
  std::string usage = ::testing::internal::GetCapturedStderr();
  // The usage shows each flag as "-name type", then its help on an indented line, then its
  // default, which is taken after the environment is applied ("/env/data" here). Boolean needles
  // end in "\n" right after the help, so no default is printed for them. The script needle stops
  // at "(default", and only the peers URL's flag line is matched.
  for (const char* want : {"-data-dir string\n    \tpersistent data directory (default \"/env/data\")",
                           "-healthcheck\n    \tcheck the local management server\n",
                           "-listen string\n    \tmanagement HTTP listen address (default \":8080\")",
                           "-log-connections\n    \tlog one line per ended forwarded connection\n",
                           "-run-dir string\n    \tYggdrasil runtime directory (default \"/run/yggdrasil\")",
                           "-yggdrasil-data-dir string\n    \tYggdrasil persistent data directory",
                           "-yggdrasil-script string\n    \tYggdrasil launcher; empty disables it (default",
                           "-public-peers-url string"})
    EXPECT_NE(usage.find(want), std::string::npos) << want << "\n" << usage;
}

}  // namespace
}  // namespace mp::frame
