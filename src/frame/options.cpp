/*
 * Turns environment variables and command-line arguments into Options. defaults() fills each field
 * from its environment variable or a built-in value, and parseOptions then overwrites the fields
 * named on the command line through the member pointers in kSpecs. usageText walks the same table
 * and shows each string default. A bad option prints its message and the usage to standard error
 * with exit status 2, while -h or -help prints the usage with status 0.
 */
#include "frame/options.hpp"

#include <cstdlib>
#include <cstdio>

#include "base/text.hpp"

namespace mp::frame {

std::string env(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

namespace {

// One command-line option: a boolean spec sets `flag` and leaves `text` null, a string spec the
// reverse, and callers dereference only the pointer that `boolean` selects.
struct Spec {
  const char* name;
  bool boolean;
  const char* help;
  std::string Options::*text;
  bool Options::*flag;
};

// Sorted by name, as the usage text lists them.
const Spec kSpecs[] = {
    {"allowed-hosts", false,
     "extra host names the API answers to, comma-separated; \"*\" allows any (IP literals, localhost and this "
     "machine's name always work)",
     &Options::allowedHosts, nullptr},
    {"data-dir", false, "persistent data directory", &Options::dataDir, nullptr},
    {"healthcheck", true, "check the local management server", nullptr, &Options::healthcheck},
    {"listen", false, "management HTTP listen address", &Options::listen, nullptr},
    {"log-connections", true, "log one line per ended forwarded connection", nullptr, &Options::logConnections},
    {"public-peers-url", false, "public peer directory page (HTTPS)", &Options::publicPeersURL, nullptr},
    {"run-dir", false, "Yggdrasil runtime directory", &Options::runDir, nullptr},
    {"yggdrasil-data-dir", false, "Yggdrasil persistent data directory", &Options::yggdrasilDataDir, nullptr},
    {"yggdrasil-script", false, "Yggdrasil launcher; empty disables it", &Options::yggdrasilScript, nullptr},
};

// Declared here because defaults() uses it before its definition.
bool parseBool(const std::string& s, bool& out);

Options defaults() {
  Options o;
  // Unset, empty or not a boolean: off, as without the option.
  if (!parseBool(env("LOG_CONNECTIONS", ""), o.logConnections)) o.logConnections = false;
  // listen has no environment variable; ":8080" has an empty host, which Server::listen binds on
  // every interface.
  o.listen = ":8080";
  o.allowedHosts = env("ALLOWED_HOSTS", "");
  o.dataDir = env("DATA_DIR", "/var/lib/meshporter");
  o.runDir = env("RUN_DIR", "/run/yggdrasil");
  o.yggdrasilDataDir = env("YGGDRASIL_DATA_DIR", "/var/lib/yggdrasil");
  o.yggdrasilScript = env("YGGDRASIL_SCRIPT", "/usr/local/bin/start-yggdrasil");
  o.publicPeersURL = env("PUBLIC_PEERS_URL", "https://publicpeers.neilalexander.dev/");
  return o;
}

bool parseBool(const std::string& s, bool& out) {
  // Only these six spellings mean true and the six below mean false; anything else, e.g. "yes",
  // leaves `out` untouched and returns false.
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return out = true, true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") return out = false, true;
  return false;
}

}  // namespace

// Each spec gives two lines, e.g. "  -data-dir string" and then the tab-indented help. Booleans
// show no type and no default, and a string whose default is empty shows no default either.
std::string usageText(const Options& d) {
  std::string out = "Usage of meshporter:\n";
  for (const auto& s : kSpecs) {
    out += "  -";
    out += s.name;
    if (!s.boolean) out += " string";
    out += "\n    \t";
    out += s.help;
    if (!s.boolean && !(d.*(s.text)).empty()) out += " (default " + text::quote(d.*(s.text)) + ")";
    out += "\n";
  }
  return out;
}

ParseOutcome parseOptions(const std::vector<std::string>& args) {
  ParseOutcome out;
  out.options = defaults();
  // A copy of the defaults taken before any argument changes them, so help and error texts never
  // show values already parsed.
  const Options shown = out.options;
  // Returns `out` as it stands with status 2; the options parsed so far come back too, but the
  // status tells the caller to exit.
  auto fail = [&](const std::string& msg) {
    std::fprintf(stderr, "%s\n%s", msg.c_str(), usageText(shown).c_str());
    out.exitStatus = 2;
    return out;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" or any argument without a leading '-' ends parsing: for {"-listen", ":9000",
    // "extra"} two arguments are consumed and "extra" stops the loop.
    if (a.size() < 2 || a[0] != '-') break;
    std::string name = a.substr(1);
    if (name[0] == '-') {
      name = name.substr(1);
      if (name.empty()) break;  // "--" ends the options
    }
    // After one or two dashes are dropped, a third dash ("---x") or a leading '=' ("-=x") is
    // malformed.
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + a);
    std::string value;
    bool hasValue = false;
    // Splits at the first '=', so "-listen=a=b" sets listen to "a=b"; an empty text after '='
    // still counts as a given value.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    const Spec* spec = nullptr;
    for (const auto& s : kSpecs)
      if (name == s.name) spec = &s;
    if (!spec) {
      if (name == "h" || name == "help") {
        std::fputs(usageText(shown).c_str(), stderr);
        out.exitStatus = 0;
        return out;
      }
      return fail("flag provided but not defined: -" + name);
    }
    // A boolean takes a value only through '=': "-healthcheck false" sets it true, and "false"
    // then ends parsing as the first non-option.
    if (spec->boolean) {
      bool v = true;
      if (hasValue && !parseBool(value, v))
        return fail("invalid boolean value " + text::quote(value) + " for -" + name + ": parse error");
      out.options.*(spec->flag) = v;
      continue;
    }
    // Without '=', the next argument is taken whatever it looks like, so "-listen -x" sets listen
    // to "-x".
    if (!hasValue) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
      value = args[++i];
    }
    out.options.*(spec->text) = value;
  }
  return out;
}

}  // namespace mp::frame
