// A stand-in sing-box with a mixed inbound, a probe inbound and a controller,
// started for a test, and requests sent through its mixed port.
#pragma once
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "controller/client.hpp"
#include "support/core_run.hpp"
#include "support/http_test_server.hpp"
#include "support/proxied_get.hpp"
#include "support/stand_in_core.hpp"
#include "support/temp_dir.hpp"

namespace brevanto::testing {

// The constructor does the whole setup: it picks ports, writes a configuration for the chosen
// kind, starts the executable and waits for its start message. It does not fail when that message
// is missing, so a test must check started before using the client.
class StandInController {
 public:
  explicit StandInController(std::string secret = "s3cret", std::string kind = "sing-box")
      : bin_(make_stand_in_bin(dir_.path())), launcher_(platform::make_process_launcher()) {
    mixed = free_port();
    api = free_port();
    metrics = free_port();
    using Json = nlohmann::json;
    std::vector<std::string> args;
    if (kind == "xray") {
      // In these literals a list of string-keyed pairs becomes an object, and one more pair of
      // braces makes it an array. This kind opens a metrics port and puts neither api nor secret
      // in its configuration.
      dir_.write("c.json",
                 Json{{"inbounds", {{{"tag", "mixed-in"}, {"protocol", "http"}, {"listen", "127.0.0.1"}, {"port", mixed}}}},
                      {"outbounds", {{{"tag", "node-a"}, {"protocol", "vless"}}, {{"tag", "direct"}, {"protocol", "freedom"}}}},
                      {"metrics", {{"tag", "metrics"}, {"listen", "127.0.0.1:" + std::to_string(metrics)}}}}
                     .dump());
      args = {"run", "-c", "c.json"};
    } else if (kind == "mihomo") {
      // The YAML depends on the exact indentation in these strings, and the secret must not
      // contain a single quote, since it is written between single quotes.
      dir_.write("c.yaml", "mixed-port: " + std::to_string(mixed) + "\nexternal-controller: 127.0.0.1:" +
                               std::to_string(api) + "\nsecret: '" + secret +
                               "'\nproxies:\n  - {name: node-a, type: trojan}\nproxy-groups:\n"
                               "  - {name: proxy, type: select, proxies: [node-a, DIRECT]}\nrules:\n  - MATCH,proxy\n");
      args = {"-f", "c.yaml", "-d", dir_.path().string()};
    } else {
      // Any other kind gets this form. The name node b/2 holds a space and a slash, which forces
      // clients to encode it in paths.
      dir_.write("c.json",
                 Json{{"inbounds",
                       {{{"type", "mixed"}, {"tag", "mixed-in"}, {"listen", "127.0.0.1"}, {"listen_port", mixed}}}},
                      {"outbounds",
                       {{{"type", "selector"}, {"tag", "proxy"}, {"outbounds", {"node-a", "node b/2"}}},
                        {{"type", "shadowsocks"}, {"tag", "node-a"}},
                        {{"type", "vmess"}, {"tag", "node b/2"}},
                        {{"type", "direct"}, {"tag", "direct"}}}},
                      {"route", {{"final", "proxy"}}},
                      {"experimental",
                       {{"clash_api", {{"external_controller", "127.0.0.1:" + std::to_string(api)}, {"secret", secret}}}}}}
                     .dump());
      args = {"run", "-c", "c.json"};
    }
    // The working directory is the temporary one, which is why the arguments can name the
    // configuration file without a path.
    run_ = std::make_unique<CoreRun>(*launcher_, platform::SpawnRequest{.exe = bin_ / kind, .args = args, .cwd = dir_.path()});
    // An empty result from wait_out means the start message was not seen.
    started = !run_->wait_out(kind == "xray" ? "Xray started" : kind == "mihomo" ? "Mihomo started" : "sing-box started").empty();
    client = controller::clash_api_client_new("127.0.0.1", api, secret);
    web.respond("/", {.body = "hello"});
  }

  std::string fetch() { return proxied_get(mixed, web.url("/")); }
  CoreRun& run() { return *run_; }

  std::uint16_t mixed = 0, api = 0, metrics = 0;
  bool started = false;
  controller::ClashApiClient client;
  HttpTestServer web;

 private:
  // The order matters: bin_ is initialised from dir_, and destruction runs backwards, so run_ goes
  // before the launcher it was given and before the directory it runs in.
  TempDir dir_;
  std::filesystem::path bin_;
  std::unique_ptr<platform::ProcessLauncher> launcher_;
  std::unique_ptr<CoreRun> run_;
};

}  // namespace brevanto::testing
