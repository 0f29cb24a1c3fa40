// The program's window as a screen reader meets it on the accessibility bus:
// what the page's status region says is heard, and the window names its
// controls as the browser does.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "desktop_window.hpp"
#include "headless_chromium.hpp"
#include "screen_reader.hpp"
#include "support/core_run.hpp"
#include "support/stand_in_core.hpp"

namespace brevanto::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view k_app = "com.brevanto.proxy";

// One subscription with two Trojan nodes, one of them measured, on `mixed`
// and `api`, with English texts.
std::string two_node_store(std::uint16_t mixed, std::uint16_t api) {
  return R"({"schema_version":12,
  "subscriptions":[{"id":"sub-home","name":"home","source":{"kind":"url","url":"https://sub.example.com/home"},
    "last_update":1650000000,"node_count":2,"enabled":true,"auto_update":false}],
  "nodes":[
    {"subscription_id":"sub-home","id":"11111111111111111111111111111111","name":"HK 01","protocol":"trojan",
     "server":"127.0.0.1","port":1443,"config":{"protocol":"trojan","password":"hk-secret"},
     "latency_ms":120,"latency_at":1700000000},
    {"subscription_id":"sub-home","id":"22222222222222222222222222222222","name":"Tokyo 02","protocol":"trojan",
     "server":"127.0.0.2","port":1443,"config":{"protocol":"trojan","password":"tokyo-secret"}}],
  "settings":{"mixed_port":)" +
         std::to_string(mixed) + R"(,"api_port":)" + std::to_string(api) + R"(,"locale":"en"}})";
}

class ReadWindow : public DesktopWindow {
 protected:
  void SetUp() override {
    DesktopWindow::SetUp();
    reader = ScreenReader::shared();
    ASSERT_TRUE(reader) << "no accessibility bus (Debian packages dbus-daemon and at-spi2-core)";
  }

  ProgramLaunch launch() const override { return read_on(DesktopWindow::launch(), reader->session_bus()); }

  // Whether the window's page shows a control of this role and name to the reader.
  bool shows(std::string_view role, std::string_view name) {
    for (const auto& n : reader->tree(k_app)) {
      if (n.role == role && n.name == name) return true;
    }
    return false;
  }

  ScreenReader* reader = nullptr;
};

TEST_F(ReadWindow, ACoreStartIsHeardInTheWordsOfTheStatusRegion) {
  // A notification of the window that shows, which every Orca speaks; and
  // no announcement signal beside it, which newer ones would say again.
  make_stand_in_bin(root / "data");
  tmp.write("data/data/store.json", two_node_store(free_port(), free_port()));
  reader->listen({"object:announcement", "object:state-changed:showing"});
  XClient::WindowId window = 0;
  auto p = start_shown(window);
  ASSERT_TRUE(p && window);
  ASSERT_TRUE(wait_until([&] { return shows("push button", "Start"); }, 30s)) << logs();
  // A press that the bus reports late still starts the core: the button then says "Starting…".
  ASSERT_TRUE(
      wait_until([&] { return reader->press(k_app, "push button", "Start") || !shows("push button", "Start"); }, 20s));
  EXPECT_TRUE(reader->wait_for_event(
      [](const AccessibleEvent& e) {
        return e.type == "object:state-changed:showing" && e.detail1 == 1 && e.source_role == "notification" &&
               e.source_name == "Core started";
      },
      30s))
      << "heard:\n"
      << reader->events_text() << logs();
  EXPECT_EQ(reader->events_text().find("object:announcement"), std::string::npos) << reader->events_text();
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(), 0) << logs();
}

// What a reader is told of the page's controls and named parts, in the words
// both toolkits share: a kind for the role names each gives, and the name.
// Parts without a name (rows, cells, unnamed groups) are left out: the two
// name them from their text each in its own way, and a reader reads that
// text itself.
using Kinds = std::map<std::string_view, std::string_view>;
const Kinds k_window_kinds = {
    {"push button", "button"},
    {"toggle button", "button"},
    {"combo box", "combo box"},
    {"check box", "check box"},
    {"radio button", "radio"},
    {"menu item", "menu item"},
    {"radio menu item", "menu item"},
    {"link", "link"},
    {"entry", "text field"},
    {"spin button", "spin button"},
    {"slider", "slider"},
    {"page tab", "tab"},
    {"heading", "heading"},
    {"image", "image"},
    {"panel", "group"},
    {"section", "group"},
    {"landmark", "landmark"},
    {"table", "table"},
    {"list", "list"},
    {"dialog", "dialog"},
    {"menu", "menu"},
    {"list box", "list box"},
};
const Kinds k_browser_kinds = {
    {"button", "button"},
    {"switch", "button"},
    {"combobox", "combo box"},
    {"PopUpButton", "combo box"},
    {"checkbox", "check box"},
    {"radio", "radio"},
    {"menuitem", "menu item"},
    {"menuitemradio", "menu item"},
    {"menuitemcheckbox", "menu item"},
    {"link", "link"},
    {"textbox", "text field"},
    {"searchbox", "text field"},
    {"spinbutton", "spin button"},
    {"slider", "slider"},
    {"tab", "tab"},
    {"heading", "heading"},
    {"image", "image"},
    {"img", "image"},
    {"group", "group"},
    {"radiogroup", "group"},
    {"toolbar", "group"},
    {"navigation", "landmark"},
    {"main", "landmark"},
    {"banner", "landmark"},
    {"region", "landmark"},
    {"contentinfo", "landmark"},
    {"complementary", "landmark"},
    {"table", "table"},
    {"grid", "table"},
    {"list", "list"},
    {"dialog", "dialog"},
    {"menu", "menu"},
    {"listbox", "list box"},
};

std::vector<std::string> told(const std::vector<AccessibleNode>& tree, const Kinds& kinds) {
  static const std::set<std::string_view> controls = {"button",    "combo box", "check box",  "radio",
                                                      "menu item", "link",      "text field", "spin button",
                                                      "slider",    "tab",       "heading"};
  std::vector<std::string> out;
  for (const auto& n : tree) {
    const auto kind = kinds.find(n.role);
    if (kind == kinds.end()) continue;
    if (n.name.empty() && !controls.contains(kind->second)) continue;
    out.push_back(std::string(kind->second) + ": " + n.name);
  }
  return out;
}

// The rows and cells of the page's tables, named or not: the two toolkits
// name them alike when the page names them itself.
const Kinds k_window_cells = {
    {"table row", "row"}, {"table cell", "cell"}, {"column header", "column header"}, {"table column header", "column header"}};
const Kinds k_browser_cells = {{"row", "row"}, {"gridcell", "cell"}, {"cell", "cell"}, {"columnheader", "column header"}};

std::vector<std::string> cells(const std::vector<AccessibleNode>& tree, const Kinds& kinds) {
  std::vector<std::string> out;
  for (const auto& n : tree) {
    const auto kind = kinds.find(n.role);
    if (kind != kinds.end()) out.push_back(std::string(kind->second) + ": " + n.name);
  }
  return out;
}

// The lines that differ between `a` and `b`, in order: "-" only in `a`,
// "+" only in `b`, around the longest run they share.
std::string difference(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::vector<std::vector<std::size_t>> common(a.size() + 1, std::vector<std::size_t>(b.size() + 1, 0));
  for (std::size_t i = a.size(); i-- > 0;) {
    for (std::size_t j = b.size(); j-- > 0;) {
      common[i][j] = a[i] == b[j] ? common[i + 1][j + 1] + 1 : std::max(common[i + 1][j], common[i][j + 1]);
    }
  }
  std::string out;
  std::size_t i = 0, j = 0;
  while (i < a.size() || j < b.size()) {
    if (i < a.size() && j < b.size() && a[i] == b[j]) {
      ++i, ++j;
    } else if (j == b.size() || (i < a.size() && common[i + 1][j] >= common[i][j + 1])) {
      out += "  - " + a[i++] + "\n";
    } else {
      out += "  + " + b[j++] + "\n";
    }
  }
  return out;
}

// `read` once the page has settled on it: the same twice in a row and with
// the page's heading, or what was read last.
std::vector<std::string> settled(const std::function<std::vector<std::string>()>& read, const std::string& heading) {
  std::vector<std::string> last = read();
  wait_until(
      [&] {
        std::this_thread::sleep_for(400ms);
        auto now = read();
        const bool same = now == last && std::find(now.begin(), now.end(), "heading: " + heading) != now.end();
        last = std::move(now);
        return same;
      },
      20s);
  return last;
}

TEST_F(ReadWindow, TheWindowNamesTheMainPagesAsTheBrowserDoes) {
  // Both programs keep the same store; neither starts a core, so they may
  // share its ports.
  const std::string store = two_node_store(free_port(), free_port());
  tmp.write("data/data/store.json", store);
  XClient::WindowId window = 0;
  auto p = start_shown(window);
  ASSERT_TRUE(p && window);
  ASSERT_TRUE(wait_until([&] { return shows("push button", "Overview"); }, 30s))
      << "the window's page has no top navigation (is ui/dist built?)\n"
      << logs();

  TempDir browser_root;
  browser_root.write("data/data/store.json", store);
  ProgramLaunch headless = isolated_launch(program_under_test(BREVANTO_BUILT_PROGRAM), browser_root.path());
  headless.args = {"--headless"};
  headless.env.insert(headless.env.end(),
                      {{"DISPLAY", std::nullopt},
                       {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
                       {"LSAN_OPTIONS", std::string("suppressions=") + BREVANTO_LSAN_SUPPRESSIONS}});
  auto served = ProgramProcess::start(headless);
  ASSERT_TRUE(served);
  const auto address = served->read_line(30s);
  ASSERT_TRUE(address && address->starts_with("http://127.0.0.1:")) << read_file(browser_root / "stderr.txt");
  auto browser = HeadlessChromium::start(browser_root / "chromium");
  ASSERT_TRUE(browser) << "Chromium did not start (Debian package chromium)";
  // The window's page is 960 × 720.
  ASSERT_TRUE(browser->open(*address, 960, 720));

  for (const std::string page : {"Overview", "Nodes", "Profiles", "Connections", "Logs"}) {
    SCOPED_TRACE(page);
    // On a busy machine an answer of the page may come later than the bus waits for it; a second press of a tab changes
    // nothing.
    ASSERT_TRUE(wait_until([&] { return reader->press(k_app, "push button", page); }, 20s));
    const std::string click =
        "(() => { const tab = [...document.querySelectorAll('.topnav-item')].find((b) => "
        "b.textContent === '" +
        page + "'); tab?.click(); return Boolean(tab); })()";
    ASSERT_TRUE(wait_until([&] { return browser->evaluate(click) == "true"; }, 30s));
    const auto in_window = settled([&] { return told(reader->tree(k_app), k_window_kinds); }, page);
    const auto in_browser = settled([&] { return told(browser->tree(), k_browser_kinds); }, page);
    EXPECT_TRUE(in_window == in_browser) << "told only by the window (-) or only by the browser (+):\n"
                                         << difference(in_window, in_browser);
    if (page != "Nodes") continue;
    // The node list's rows and cells: a reader moving through the list
    // hears each row's name, and a node never measured is said in words.
    const auto window_cells = cells(reader->tree(k_app), k_window_cells);
    const auto browser_cells = cells(browser->tree(), k_browser_cells);
    EXPECT_TRUE(window_cells == browser_cells) << "told only by the window (-) or only by the browser (+):\n"
                                               << difference(window_cells, browser_cells);
    for (const std::string wanted :
         {"row: HK 01, home, trojan, 127.0.0.1, 1443, 120ms", "row: Tokyo 02, home, trojan, 127.0.0.2, 1443, not tested",
          "cell: not tested"}) {
      EXPECT_NE(std::find(window_cells.begin(), window_cells.end(), wanted), window_cells.end()) << wanted;
    }
  }
  served->signal(SIGTERM);
  EXPECT_EQ(served->wait(), 0);
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(), 0) << logs();
}

}  // namespace
}  // namespace brevanto::testing
