#include "private_net.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>

namespace mp::test {

namespace {

bool ready = false;

// Runs before any test, while the process has one thread: threads started
// later (forwarding loops, resolvers) inherit the namespace.
class PrivateNet : public ::testing::Environment {
 public:
  void SetUp() override {
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) return;
    std::string cmd = std::string("ip link set lo up && ip addr add ") + kTargetAddr +
                      "/32 dev lo && ip -6 addr add " + kNodeAddr + "/128 dev lo nodad";
    ready = std::system(cmd.c_str()) == 0;
  }
};

[[maybe_unused]] auto* const registered = ::testing::AddGlobalTestEnvironment(new PrivateNet);

}  // namespace

bool privateNetReady() { return ready; }

}  // namespace mp::test
