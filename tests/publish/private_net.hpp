#pragma once
// Forwarding tests need a target that is not on loopback (the guard refuses
// loopback) and a mesh-like IPv6 address to listen on. They get both in a
// network namespace of their own, made before any test runs: the addresses
// below exist only there, and nothing leaves it.
#include <string>

namespace mp::test {

inline constexpr const char* kNodeAddr = "fd31:231::1";    // stands in for the node's mesh address
inline constexpr const char* kOtherSource = "fd31:232::7";  // a second mesh source for allow lists
inline constexpr const char* kTargetAddr = "10.231.0.1";   // where test targets listen

enum class NetState {
  NotRoot,  // tests skip
  Failed,   // as root the namespace must work: tests fail
  Ready,    // both addresses accept connections
};
NetState privateNet();

}  // namespace mp::test

#define REQUIRE_PRIVATE_NET()                                                                   \
  do {                                                                                          \
    switch (::mp::test::privateNet()) {                                                         \
      case ::mp::test::NetState::NotRoot:                                                       \
        GTEST_SKIP() << "needs root for a private network namespace";                           \
      case ::mp::test::NetState::Failed:                                                        \
        FAIL() << "the private network namespace did not come up (see the test's error output)"; \
      case ::mp::test::NetState::Ready:                                                         \
        break;                                                                                  \
    }                                                                                           \
  } while (0)
