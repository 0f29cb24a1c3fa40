// The running core as the DNS diagnosis sees it: whether one runs, and its
// controller, through which live queries go.
#pragma once
#include <memory>

#include "dns/core_link.hpp"

namespace brevanto {

class AppState;

// Live queries reach the controller of the configuration the program
// generated: on loopback at the stored controller port, with the stored
// secret (the one the running core was started with).
std::unique_ptr<dns::DnsDiagCore> make_runtime_dns_diag_core(AppState& state);

}  // namespace brevanto
