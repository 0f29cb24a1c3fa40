// Sidecar cores of multi-core mode: beside a sing-box main core, one Xray
// and one mihomo process serve the nodes delegated to them, each node on a
// local mixed port that the main core's configuration points at. Entries of
// `CoreRuntime::sidecars` are made at the first start of their kind and kept
// (stopped, without ports) afterwards. Called with the runtime lock held.
#pragma once
#include <expected>
#include <vector>

#include "domain/app_error.hpp"
#include "runtime/core_start.hpp"

namespace brevanto::runtime {

// Each core kind of the plan once, in the order of its first entry.
std::vector<CoreKind> delegated_core_kinds(const SidecarPlan& plan);
// For each entry, the first node with its id and the entry's port; entries
// whose node is missing are left out.
SidecarPairs sidecar_nodes_for_core(const SidecarPlan& entries, const std::vector<ProxyNode>& nodes);

// Before anything starts: every delegated kind has its executable and its
// configuration builder.
std::expected<void, AppError> check_sidecars_startable(const CoreStartContext& context, const SidecarPlan& plan);

// Builds, writes and starts the sidecar of `kind` for its entries of `plan`,
// replacing a former process of that kind.
std::expected<void, AppError> start_sidecar(CoreRuntime& runtime, CoreKind kind, const CoreStartContext& context,
                                            const std::vector<ProxyNode>& nodes, const SidecarPlan& plan,
                                            bool tls_fragment_xray);

// Stops every sidecar that runs (a failure is logged, target sidecar) and
// empties every entry's ports; entries stay.
void stop_sidecars(CoreRuntime& runtime);

}  // namespace brevanto::runtime
