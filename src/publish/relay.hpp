#pragma once
// Both directions of a forwarded connection.
#include <memory>

namespace mp::publish {

struct Connection;

// Starts copying client to target and target to client at once. Each
// direction moves bytes with splice(2) through a pooled pipe (plain reads and
// writes when no pipe can be had) and adds every write to its counter, one
// atomic addition each. A direction whose source ends cleanly shuts down
// writing towards the other peer and leaves the other direction running (a
// client that half-closes after its request still gets the whole answer);
// both sockets close when both directions have ended, or at once when either
// fails (a reset, a broken write). Runs on the connection's loop; the
// connection lives until both directions have ended.
void startRelays(const std::shared_ptr<Connection>& c);

}  // namespace mp::publish
