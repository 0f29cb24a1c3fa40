/*
 * Sends core output into hourly log files and reads failures back out of them. Bytes travel from
 * the core's pipes through forward_core_output to a CoreLogWriter, with secrets masked on the way;
 * the writer picks the file from the clock's hour, stops at a size cap and copes with a file it
 * may not open. The remaining functions work on text already written: they find the lines that
 * name a failure, strip terminal codes and append advice, which must not be added twice.
 */
#include "runtime/core_log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "log/app_log_files.hpp"
#include "support/fake_clock.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace brevanto::runtime {
namespace {

namespace fs = std::filesystem;
using testing::FakeClock;
using testing::TempDir;

constexpr std::int64_t k_hour_ms = 3'600'000;

TEST(CoreLogWriter, FollowsTheHourAndStopsAtTheCap) {
  TempDir logs;
  // File names carry the hours since the epoch, so this start gives 490,000 and, one hour on,
  // 490,001.
  FakeClock clock(490'000 * k_hour_ms);
  {
    CoreLogWriter writer(logs.path(), "sing-box", clock);
    writer.capture("first line\n");
    clock.advance(std::chrono::hours(1));
    writer.capture("second hour\n");
    EXPECT_EQ(writer.current_path(), logs / log_file_name("sing-box", 490'001));
  }
  EXPECT_EQ(testing::read_file(logs / log_file_name("sing-box", 490'000)), "first line\n");
  EXPECT_EQ(testing::read_file(logs / log_file_name("sing-box", 490'001)), "second hour\n");

  // A file five bytes short of the cap (sparse: it takes no room) receives
  // five more bytes of a chunk and nothing after.
  const auto full = logs / log_file_name("xray", 490'001);
  ASSERT_EQ(::truncate(logs.write(full.filename().string(), "").c_str(), k_core_log_cap_bytes - 5), 0);
  CoreLogWriter writer(logs.path(), "xray", clock);
  // The five bytes of room take 01234 and the chunk is cut there; the next chunk finds the file
  // full.
  writer.capture("0123456789");
  writer.capture("more");
  EXPECT_EQ(fs::file_size(full), k_core_log_cap_bytes);
}

// A file a root-run core left behind, in a folder the user may change.
void recreate_denied_file(const fs::path& dir) {
  FakeClock clock(490'000 * k_hour_ms);
  const auto path = dir / log_file_name("mihomo", 490'000);
  testing::clear_app_log();
  CoreLogWriter writer(dir, "mihomo", clock);
  writer.capture("fresh\n");
  EXPECT_EQ(testing::read_file(path), "fresh\n");
  EXPECT_EQ(testing::app_log_messages("core"),
            (std::vector<std::string>{"log file not writable (stale root-owned?), recreating: " + path.string()}));
}

// Giving up root cannot be undone, so the check gets a process of its own. Its exit code brings
// the result back: 0 for a pass, 1 for a failed expectation, 2 if the user could not be changed.
TEST(CoreLogWriterDeathTest, RecreatesAFileDeniedToTheUserOnce) {
  // This style starts the test program anew for the child instead of only forking, so the setup
  // below runs in both processes.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir logs;
  const auto path = logs.write(log_file_name("mihomo", 490'000), "left by root\n");
  ASSERT_EQ(::chmod(path.c_str(), 0400), 0);
  // Deleting a file depends on the rights to its folder. With 0777 the ordinary user may remove
  // the 0400 file and create a new one, though it may not write to the old.
  ASSERT_EQ(::chmod(logs.path().c_str(), 0777), 0);
  EXPECT_EXIT(
      {
        // Root is never denied: the check runs as an ordinary user.
        if (::geteuid() == 0 && ::setresuid(65534, 65534, 65534) != 0) std::exit(2);
        recreate_denied_file(logs.path());
        std::exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(CoreLogWriter, DropsOutputWhenTheFolderIsMissingAndLogsWhy) {
  TempDir logs;
  FakeClock clock;
  testing::clear_app_log();
  CoreLogWriter writer(logs / "missing", "sing-box", clock);
  writer.capture("lost\n");
  // No file was opened, so there is no current path; the reason goes to the app log.
  EXPECT_FALSE(writer.current_path());
  auto lines = testing::app_log_messages("core_log");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("open " + (logs / "missing").string())) << lines[0];
}

TEST(ForwardCoreOutput, CopiesBothStreamsWholeChunkByChunk) {
  TempDir logs;
  FakeClock clock;
  CoreLogWriter writer(logs.path(), "sing-box", clock);
  int out[2], err[2];
  ASSERT_EQ(::pipe(out), 0);
  ASSERT_EQ(::pipe(err), 0);
  // Each thread is handed its own read end, but both feed one writer, so capture has to stand
  // calls from two threads at once.
  std::thread t1([&] { forward_core_output(platform::UniqueFd(out[0]), writer); });
  std::thread t2([&] { forward_core_output(platform::UniqueFd(err[0]), writer); });
  ASSERT_EQ(::write(out[1], "out\n", 4), 4);
  ASSERT_EQ(::write(err[1], "err\n", 4), 4);
  ::close(out[1]);
  ::close(err[1]);
  // The readers stop at end of file, which they reach only once the write ends are closed;
  // otherwise the joins would hang.
  t1.join();
  t2.join();
  const auto text = testing::read_file(*writer.current_path());
  // The order of the two streams is up to the scheduler, so only the 4 + 4 bytes and both whole
  // lines are checked.
  EXPECT_EQ(text.size(), 8u);
  EXPECT_NE(text.find("out\n"), std::string::npos);
  EXPECT_NE(text.find("err\n"), std::string::npos);
}

TEST(ForwardCoreOutput, MasksSecretsOfLinesThatArriveInPieces) {
  TempDir logs;
  FakeClock clock;
  CoreLogWriter writer(logs.path(), "sing-box", clock);
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  std::thread copier([&] { forward_core_output(platform::UniqueFd(out[0]), writer); });
  ASSERT_EQ(::write(out[1], "GET /traffic?tok", 16), 16);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // read apart from the rest
  // Neither piece holds the word token whole, so masking has to wait for the complete line. The
  // last line has no newline and must still be masked and written when the pipe closes.
  ASSERT_EQ(::write(out[1], "en=0123abcd 101\nsecret: 0123", 28), 28);
  ::close(out[1]);  // the last line has no end
  copier.join();
  EXPECT_EQ(testing::read_file(*writer.current_path()), "GET /traffic?token=*** 101\nsecret: ***");
}

TEST(ForwardCoreOutput, MasksTheDocumentsCredentialsByValue) {
  const auto node = [](ProtocolConfig config) {
    ProxyNode n;
    n.config = std::move(config);
    return n;
  };
  // In the output below these values stand without a key such as token= before them, so they are
  // found by comparing with the configured credentials, the nested shadow_tls password included.
  const std::vector<ProxyNode> nodes{
      node(proto::Shadowsocks{
          .method = "aes-128-gcm", .password = "ss-pass-1", .shadow_tls = ShadowTlsOpts{.password = "stls-pass"}}),
      node(proto::Vless{.uuid = "0f6a2f1c-8b1e-4c1a-9d3e-2b7c1e0a9f44"}),
      node(proto::Hysteria2{.password = "hy2-pass", .obfs_password = "hy2-obfs"}),
      node(proto::WireGuard{.private_key = "wg-private", .pre_shared_key = "wg-preshared"}),
      node(proto::Snell{.psk = "snell-psk-1"}),
      node(proto::Ssh{.user = "root", .private_key = "-----BEGIN KEY-----"}),
  };
  TempDir logs;
  FakeClock clock;
  CoreLogWriter writer(logs.path(), "sing-box", clock,
                       document_credentials(nodes, std::vector<std::string>{"ctrl-secret"}));
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  std::thread copier([&] { forward_core_output(platform::UniqueFd(out[0]), writer); });
  const std::string lines =
      "outbound ss: ss-pass-1 / stls-pass\n"
      "vless 0f6a2f1c-8b1e-4c1a-9d3e-2b7c1e0a9f44@example.com\n"
      "hy2 [hy2-pass] obfs(hy2-obfs)\n"
      "wg wg-private wg-preshared snell-psk-1\n"
      "ssh -----BEGIN KEY----- ctrl-secret\n";
  ASSERT_EQ(::write(out[1], lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
  ::close(out[1]);
  copier.join();
  EXPECT_EQ(testing::read_file(*writer.current_path()),
            "outbound ss: *** / ***\n"
            "vless ***@example.com\n"
            "hy2 [***] obfs(***)\n"
            "wg *** *** ***\n"
            "ssh *** ***\n");
}

TEST(LastCoreFailureLine, PicksTheLastFailureOrTheWholeTail) {
  TempDir dir;
  // ERROR one and Failed two both count as failures; the later wins, without its carriage return.
  // The next file has none, so its whole tail is given, trimmed at both ends.
  EXPECT_EQ(last_core_failure_line(dir.write("a.log", "INFO start\nERROR one\nwarn: Failed two\r\ninfo end\n")),
            "warn: Failed two");
  EXPECT_EQ(last_core_failure_line(dir.write("b.log", "\n  info a\ninfo b \n\n")), "info a\ninfo b");
  EXPECT_EQ(last_core_failure_line(dir / "missing.log"), std::nullopt);
  // The last 4,000 bytes begin in the middle of a two-byte character.
  std::string cut = "é" + std::string(3999, 'x');
  // 2 + 3,999 bytes make 4,001, so the tail starts with the second byte of é. That is not valid
  // UTF-8, and no text is given.
  EXPECT_EQ(last_core_failure_line(dir.write("c.log", cut)), std::nullopt);

  // A Go core's crash names itself, however long the stacks after it, which
  // hold lines the failure rule would take.
  std::string crash = "INFO[0001] inbound/mixed: connection failed: EOF\n"
                      "panic: runtime error: invalid memory address or nil pointer dereference\n"
                      "[signal SIGSEGV: segmentation violation code=0x1 addr=0x0 pc=0x5d1c2a]\n\n";
  // These stacks come to 9,890 bytes, which pushes the panic line out of the last 4,000. The crash
  // has to be looked for farther back, and its message ends at the first blank line.
  for (int i = 0; i < 200; ++i) crash += "goroutine " + std::to_string(i) + " [running]:\n\t/src/errors.go:12 +0x1d\n";
  EXPECT_EQ(last_core_failure_line(dir.write("d.log", crash)),
            "panic: runtime error: invalid memory address or nil pointer dereference\n"
            "[signal SIGSEGV: segmentation violation code=0x1 addr=0x0 pc=0x5d1c2a]");
  EXPECT_EQ(last_core_failure_line(dir.write("e.log", "fatal error: concurrent map writes\n\ngoroutine 7 [running]:\n")),
            "fatal error: concurrent map writes");
}

TEST(StripAnsi, RemovesEscapeSequences) {
  EXPECT_EQ(strip_ansi("\x1b[31mFATAL\x1b[0m[0000] start service: \x1b[1;33mbad\x1b[0m"),
            "FATAL[0000] start service: bad");
  // A lone escape character goes but the letter after it stays; a sequence cut off by the end of
  // the text goes whole.
  EXPECT_EQ(strip_ansi("a\x1bZb"), "aZb");
  EXPECT_EQ(strip_ansi("tail\x1b[12"), "tail");
}

TEST(DiagnoseCoreFailure, ExplainsWhatTheUserCanFixOnce) {
  const auto tun = diagnose_core_failure("FATAL configure tun: PERMISSION DENIED");
  EXPECT_TRUE(tun.starts_with("FATAL configure tun: PERMISSION DENIED\n\nTUN 模式需要管理员权限"));
  EXPECT_NE(tun.find("pkexec"), std::string::npos);
  EXPECT_EQ(diagnose_core_failure(tun), tun);
  // These wordings, in English, in Chinese or as a bare error code, all lead to the same advice.
  for (std::string_view text : {"open /dev/net/tun: operation not permitted", "创建失败：拒绝访问。",
                                "error 0x00000005", "Access is denied."}) {
    SCOPED_TRACE(text);
    EXPECT_NE(diagnose_core_failure(text).find("TUN 模式需要管理员权限"), std::string::npos);
  }

  // This text matches two rules. The cache rule has to win, since the TUN advice would send the
  // user after the wrong cause.
  const auto cache = diagnose_core_failure("initialize cache-file: timeout; permission denied");
  EXPECT_NE(cache.find("cache.db 被其他进程占用"), std::string::npos);
  EXPECT_EQ(cache.find("TUN 模式需要管理员权限"), std::string::npos);
  EXPECT_EQ(diagnose_core_failure(cache), cache);

  EXPECT_EQ(diagnose_core_failure("listen tcp 127.0.0.1:2080: bind: address already in use"),
            "listen tcp 127.0.0.1:2080: bind: address already in use");
}

TEST(ExplainSlowTun, AddsItsExplanationOnce) {
  const auto once = explain_slow_tun("start inbound/tun: take too much time to finish");
  EXPECT_NE(once.find("\n\nTUN 虚拟网卡在本机创建异常缓慢"), std::string::npos);
  // The words that trigger the advice are still in the text, so the call has to recognise its own
  // explanation to avoid adding it again.
  EXPECT_EQ(explain_slow_tun(once), once);
  EXPECT_EQ(explain_slow_tun("other failure"), "other failure");
}

}  // namespace
}  // namespace brevanto::runtime
