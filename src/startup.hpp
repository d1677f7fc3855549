#pragma once
#include "frame/options.hpp"

namespace mp {

// Serving mode: brings the service up in its fixed order, serves until the
// first SIGINT or SIGTERM, shuts down and returns the exit status.
int runService(const frame::Options& options);

}  // namespace mp
