// Runs a whole core configuration the user imported as a custom
// subscription, unchanged: checked, written to its own file, started by the
// core it was written for, and followed through what it declares (its
// controller, its proxy inbound, TUN). The caller holds the runtime,
// store-persistence and store locks, as for a generated start.
#pragma once
#include <expected>
#include <string>

#include "domain/app_error.hpp"
#include "runtime/core_start.hpp"

namespace brevanto::runtime {

// The core kind that runs a custom configuration of `kind`.
CoreKind custom_config_core(CustomConfigKind kind);

// Starts the custom subscription `subscription_id`. Only the controller
// secret in the store data changes (to the configuration's, or removed when
// it declares none); nodes and the current node stay as they are.
std::expected<ProxyStatus, AppError> start_custom_core(CoreRuntime& runtime, const CoreStartContext& context,
                                                       StoreData& store, const std::string& subscription_id,
                                                       bool enable_system_proxy);

}  // namespace brevanto::runtime
