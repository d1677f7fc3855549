#pragma once
#include "base/result.hpp"

namespace mp::frame {

// GET http://127.0.0.1:8080/healthz within 3 seconds; nothing on status 200.
Status healthcheck();

}  // namespace mp::frame
