// The chain diagnosis under the Xray core, which has no controller to test
// its outbounds with: a short-lived second Xray runs the running document's
// outbounds (the chains' hop copies among them) behind one HTTP inbound per
// outbound to test, each inbound routed to its outbound alone and open only
// to an account of this diagnosis. Every test is a probe through its inbound,
// as the latency test through a probe inbound; the exit is looked up through
// the exit's inbound. The process ends when the last test lets go of it.
#pragma once
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "json/value.hpp"
#include "latency/chain_diagnosis.hpp"

namespace brevanto::latency {

struct XrayChainRouteRequest {
  std::filesystem::path exe;  // the running core's executable
  // The arguments that run Xray on a document, given its path.
  std::function<std::vector<std::string>(const std::filesystem::path&)> command_line;
  std::vector<std::pair<std::string, std::string>> env;  // what the core is started with (its geodata folder)
  std::string document;             // the running document's text
  std::filesystem::path work_dir;   // where the diagnosis' document is written (and removed again)
  std::vector<std::string> tags;    // the outbounds to serve
  std::chrono::milliseconds ready_within{10'000};
};

// The running document with its inbounds, routing rules, controller-like
// sections and log replaced: one HTTP inbound per tag on `ports` (same
// order), each with the account (tag, password) and routed to its tag.
json::Value xray_chain_document(const json::Value& running, const std::vector<std::string>& tags,
                                const std::vector<std::uint16_t>& ports, const std::string& password);

// Starts the process and waits until every inbound accepts; the error says
// why it could not serve.
std::expected<std::shared_ptr<ChainDiagRoute>, std::string> start_xray_chain_route(XrayChainRouteRequest request);

}  // namespace brevanto::latency
