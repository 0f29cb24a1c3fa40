/*
 * Tests outbounds of a running Xray configuration by starting a second process on a rewritten copy
 * of it. The start function picks one loopback port per tag, builds and writes the document,
 * spawns the process and polls until each port accepts. It then hands the process, document path,
 * ports and password to a route object. That object turns a tag into its port for each delay or
 * exit lookup, and its destructor stops the process and deletes the document. Tags and ports are
 * matched by index throughout.
 */
#include "latency/xray_chain_route.hpp"

#include <thread>

#include <nlohmann/json.hpp>

#include "base/file_io.hpp"
#include "config/hop_chains.hpp"
#include "config/singbox/singbox_config.hpp"
#include "json/parse.hpp"
#include "latency/node_probe.hpp"
#include "platform/port_owners.hpp"
#include "platform/process.hpp"

namespace brevanto::latency {
namespace {

using Json = nlohmann::json;

// Built from the index, so the inbound and its routing rule get the same name, and it stays unique
// even if a tag is listed twice.
std::string diag_inbound_tag(std::size_t i) { return "chain-diag-in-" + std::to_string(i); }

class XrayChainRoute final : public ChainDiagRoute {
 public:
  XrayChainRoute(std::unique_ptr<platform::ProcessLauncher> launcher, std::unique_ptr<platform::ChildProcess> child,
                 std::filesystem::path document, std::vector<std::string> tags, std::vector<std::uint16_t> ports,
                 std::string password)
      : launcher_(std::move(launcher)),
        child_(std::move(child)),
        document_(std::move(document)),
        tags_(std::move(tags)),
        ports_(std::move(ports)),
        password_(std::move(password)) {}
  // The process is stopped before its document is removed, so the file is not taken away from
  // under a running child.
  ~XrayChainRoute() override {
    (void)child_->stop();
    // With an error code the removal reports failure without throwing, which a destructor must not
    // do.
    std::error_code ec;
    std::filesystem::remove(document_, ec);
  }

  ProbeOutcome delay(const std::string& tag, const std::string& url, std::chrono::milliseconds timeout) override {
    const auto port = port_of(tag);
    if (!port) return {.error = "no diagnosis inbound for " + tag};
    ProbeArgs args{.node_id = tag, .node_name = tag, .node_tag = tag, .probe_url = url,
                   .timeout_ms = static_cast<std::uint64_t>(timeout.count())};
    // The client has to be set first, because the next line writes through it.
    args.controller = controller::ClashApiClient{};
    args.controller->probe_access = controller::ProbeAccess{.password = password_, .port = *port};
    auto row = probe_node(args);
    return {.delay_ms = row.latency_ms, .error = row.error};
  }

  std::expected<ExitGeo, std::string> exit_geo(const std::string& tag, const std::string& lang,
                                               const std::string& geo_url) override {
    const auto port = port_of(tag);
    if (!port) return std::unexpected("no diagnosis inbound for " + tag);
    // The credentials take the form user:password and must match the inbound's account, whose user
    // is the tag: "exit" with password "p" gives "exit:p".
    return lookup_exit_ip_geo(lang, geo_url, *port, tag + ":" + password_);
  }

 private:
  // Returns the port at the tag's index; a repeated tag gets its first port, an unknown one none.
  std::optional<std::uint16_t> port_of(const std::string& tag) const {
    for (std::size_t i = 0; i < tags_.size(); ++i)
      if (tags_[i] == tag) return ports_[i];
    return std::nullopt;
  }

  std::unique_ptr<platform::ProcessLauncher> launcher_;  // outlives its child
  std::unique_ptr<platform::ChildProcess> child_;
  std::filesystem::path document_;
  std::vector<std::string> tags_;
  std::vector<std::uint16_t> ports_;
  std::string password_;
};

}  // namespace

// `ports` needs at least as many entries as `tags`, since both are read with the same index.
json::Value xray_chain_document(const json::Value& running, const std::vector<std::string>& tags,
                                const std::vector<std::uint16_t>& ports, const std::string& password) {
  Json doc = running.is_object() ? running : Json::object();
  // Nothing of the running core's own listeners, statistics or log files:
  // the second process would fight it for their ports and files.
  for (const char* key : {"api", "stats", "metrics", "policy", "reverse"}) doc.erase(key);
  doc["log"] = Json{{"loglevel", "warning"}};
  Json inbounds = Json::array();
  Json rules = Json::array();
  // With tags {"a", "b"} and ports {40001, 40002}, the second pass puts chain-diag-in-1 on 40001's
  // neighbour 40002, with user "b" and a rule to outbound "b".
  for (std::size_t i = 0; i < tags.size(); ++i) {
    inbounds.push_back(Json{{"tag", diag_inbound_tag(i)},
                            {"listen", "127.0.0.1"},
                            {"port", ports[i]},
                            {"protocol", "http"},
                            {"settings", {{"accounts", Json::array({{{"user", tags[i]}, {"pass", password}}})}}}});
    rules.push_back(Json{{"type", "field"}, {"inboundTag", Json::array({diag_inbound_tag(i)})}, {"outboundTag", tags[i]}});
  }
  doc["inbounds"] = std::move(inbounds);
  // Other routing keys of the running document are kept; a value that is not an object is replaced
  // by an empty one, so the assignments below cannot throw.
  Json routing = doc.value("routing", Json::object());
  if (!routing.is_object()) routing = Json::object();
  routing["domainStrategy"] = "AsIs";
  routing["rules"] = std::move(rules);
  doc["routing"] = std::move(routing);
  return doc;
}

std::expected<std::shared_ptr<ChainDiagRoute>, std::string> start_xray_chain_route(XrayChainRouteRequest request) {
  if (request.tags.empty()) return std::unexpected(std::string("nothing to test"));
  std::vector<std::uint16_t> ports;
  for (std::size_t i = 0; i < request.tags.size(); ++i) {
    auto port = platform::loopback_free_port();
    if (!port) return std::unexpected(std::string("no free loopback port for the diagnosis"));
    ports.push_back(*port);
  }
  auto running = json::parse_json(request.document);
  if (!running || !running->is_object()) return std::unexpected(std::string("运行中的配置无法读取"));
  const auto password = config::derive_clash_api_secret();
  const auto document = xray_chain_document(*running, request.tags, ports, password);
  // A name of its own: two diagnoses at once each run their own document.
  const auto path = request.work_dir / config::chain_diagnosis_document_name(password.substr(0, 12));
  if (auto written = write_file_atomic(path, document.dump(2)); !written)
    return std::unexpected("诊断配置写入失败: " + written.error());
  // For failures after the write; on success the route's destructor takes over this duty.
  const auto remove_document = [&] {
    std::error_code ec;
    std::filesystem::remove(path, ec);
  };

  auto launcher = platform::make_process_launcher();
  auto child = launcher->spawn(platform::SpawnRequest{
      .exe = request.exe, .args = request.command_line(path), .extra_env = request.env, .capture_output = false});
  if (!child) {
    remove_document();
    return std::unexpected("诊断用 Xray 未能启动: " + child.error());
  }
  // One deadline covers all ports together: three inbounds share the default 10 seconds.
  const auto deadline = std::chrono::steady_clock::now() + request.ready_within;
  // The index advances only when a port accepts, so a port that is not ready is tried again after
  // the pause.
  for (std::size_t i = 0; i < ports.size();) {
    if (platform::loopback_port_accepting(ports[i])) {
      ++i;
      continue;
    }
    auto ended = (*child)->try_wait();
    // A failed status query counts as gone too; only a successful query with no exit status means
    // the process still runs.
    const bool gone = !ended || *ended;
    if (gone || std::chrono::steady_clock::now() >= deadline) {
      const auto why = !ended ? ended.error() : *ended ? "它已退出（" + (*ended)->text() + "）" : std::string("等待超时");
      (void)(*child)->stop();
      remove_document();
      return std::unexpected("诊断用 Xray 未能就绪: " + why);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::make_shared<XrayChainRoute>(std::move(launcher), std::move(*child), path,
                                          std::move(request.tags), std::move(ports), password);
}

}  // namespace brevanto::latency
