#pragma once
// What start-up needs of public peers and auto-selection.
#include "frame/app.hpp"

namespace mp::discovery {

// Reads the stored auto-selection settings and starts the periodic runner
// when they say so; a read failure is logged and leaves no runner.
void startAutoPeers(frame::App& app);

}  // namespace mp::discovery
