// The DNS diagnosis' live question to a core: one GET /dns/query on its
// controller, through the controller's bounded exchange, and the diagnosis'
// view of a program with no core running.
#pragma once
#include <chrono>
#include <expected>
#include <memory>
#include <string_view>

#include "dns/core_link.hpp"
#include "domain/app_error.hpp"

namespace brevanto::controller {

// GET {controller}/dns/query?name=…&type=… with "Authorization: Bearer
// {secret}" (none for an empty secret); `timeout` bounds the whole exchange,
// the name's look-up too. Failures are Core errors: "clash_api: …"
// (transport, time-out), "dns query status N" (any status outside 200 to
// 299), "dns query body: …", "dns query json: …".
std::expected<dns::DnsQueryResponse, AppError> core_dns_query(const dns::ControllerAccess& access,
                                                              std::string_view name, std::string_view type,
                                                              std::chrono::milliseconds timeout);

// Reports no running core; queries go to the controller over HTTP all the same.
std::unique_ptr<dns::DnsDiagCore> make_idle_dns_diag_core();

}  // namespace brevanto::controller
