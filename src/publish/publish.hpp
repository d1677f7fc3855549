#pragma once
// What start-up needs of service publishing.
#include <memory>
#include <string>

#include "base/result.hpp"
#include "frame/app.hpp"
#include "publish/manager.hpp"
#include "publish/store.hpp"

namespace mp::publish {

// Opens the rule store on the rules file; a bad file ends start-up.
Result<std::unique_ptr<Store>> OpenStore(const std::string& path);
std::unique_ptr<Manager> NewManager();
void StopAll(Manager& m);

// Follows the node address file; starts enabled rules once the address is
// known. Also hands the management port to the manager's dial guard.
void startAddressWatcher(frame::App& app);

// Forwarding holds two descriptors per connection: lifts the soft limit on
// open files to the hard limit. Call once at start-up.
Status raiseOpenFileLimit();

}  // namespace mp::publish
