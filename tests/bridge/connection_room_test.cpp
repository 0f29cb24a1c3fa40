#include "bridge/connection_room.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace brevanto::bridge {
namespace {

using namespace std::chrono_literals;

// A connection over a socket pair, so that what waits in its socket is real.
class FakeConnection final : public RoomedConnection {
 public:
  FakeConnection() {
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, ends_) == 0) watch(ends_[0]);
  }
  ~FakeConnection() override {
    for (int end : ends_)
      if (end >= 0) ::close(end);
  }

  void shut_down() override { open_ = false; }
  bool open() const override { return open_; }
  bool authenticated() const override { return authenticated_; }

  FakeConnection& waiting_since(SteadyTime at) {
    begin_waiting(at);
    return *this;
  }
  FakeConnection& draining() {
    begin_idling();
    return *this;
  }
  FakeConnection& body_since(SteadyTime at) {
    begin_body(at);
    return *this;
  }
  FakeConnection& holding_the_secret() {
    authenticated_ = true;
    return *this;
  }
  // The caller's request, sent but not yet read by the connection's thread.
  FakeConnection& with_request_in_its_socket() {
    const std::string request = "GET / HTTP/1.1\r\n";
    EXPECT_EQ(::write(ends_[1], request.data(), request.size()), static_cast<ssize_t>(request.size()));
    return *this;
  }

 private:
  int ends_[2] = {-1, -1};
  bool open_ = true;
  bool authenticated_ = false;
};

class Room : public ::testing::Test {
 protected:
  std::shared_ptr<FakeConnection> add() {
    auto c = std::make_shared<FakeConnection>();
    room.track(c);
    return c;
  }
  // The order in which make_room closes them, until it closes none.
  std::vector<FakeConnection*> closing_order() {
    std::vector<FakeConnection*> order;
    while (true) {
      std::vector<bool> before;
      for (const auto& c : kept) before.push_back(c->open());
      if (!room.make_room(now)) return order;
      for (std::size_t i = 0; i < kept.size(); ++i)
        if (before[i] && !kept[i]->open()) order.push_back(kept[i].get());
    }
  }

  const SteadyTime now = std::chrono::steady_clock::now();
  const SteadyTime long_ago = now - 10s;
  ConnectionRoom room;
  std::vector<std::shared_ptr<FakeConnection>> kept;
};

TEST_F(Room, MakesRoomFromWhatLosesNoWorkStrangersFirstThenSlowBodies) {
  auto& busy = *kept.emplace_back(add());    // reading a header or answering: waits for nothing
  auto& holder = *kept.emplace_back(add());  // the page's idle connection
  holder.waiting_since(long_ago).holding_the_secret();
  auto& stranger = *kept.emplace_back(add());
  stranger.waiting_since(long_ago);
  auto& young = *kept.emplace_back(add());  // its request may be on the way
  young.waiting_since(now - 10ms);
  auto& sent = *kept.emplace_back(add());  // its request waits in the socket
  sent.waiting_since(long_ago).with_request_in_its_socket();
  auto& slow = *kept.emplace_back(add());
  slow.body_since(now - 2s);
  auto& arriving = *kept.emplace_back(add());  // a body arriving at the page's pace
  arriving.body_since(now - 100ms);
  auto& drained = *kept.emplace_back(add());  // only dropping a refused body
  drained.draining();

  EXPECT_EQ(closing_order(), (std::vector<FakeConnection*>{&stranger, &drained, &holder, &slow}));
  for (const auto* c : {&busy, &young, &sent, &arriving}) EXPECT_TRUE(c->open());
  EXPECT_EQ(room.open_count(), 4u);
}

TEST_F(Room, OnlyASlowBodyGivesWayToAnotherBody) {
  auto idle = add();
  idle->waiting_since(long_ago);
  EXPECT_FALSE(room.close_a_slow_body(now));
  auto slow = add();
  slow->body_since(now - 2s);
  EXPECT_TRUE(room.close_a_slow_body(now));
  EXPECT_FALSE(slow->open());
  EXPECT_TRUE(idle->open());
}

TEST_F(Room, ANewcomerAtTheCapWaitsForRoomThenIsTurnedAway) {
  room.set_cap(2);
  const auto arrived = now;
  auto first = add();
  EXPECT_EQ(room.admit(arrived, now), Admission::Admit);  // below the cap
  auto second = add();
  EXPECT_EQ(room.admit(arrived, now), Admission::Wait);
  EXPECT_EQ(room.admit(arrived, now + k_room_wait - 1ms), Admission::Wait);
  EXPECT_EQ(room.admit(arrived, now + k_room_wait), Admission::Refuse);
  EXPECT_TRUE(first->open() && second->open());

  second->waiting_since(now);  // idle past the grace by the time it is looked at
  EXPECT_EQ(room.admit(arrived, now + k_arrival_grace + 1ms), Admission::Admit);
  EXPECT_FALSE(second->open());
  second.reset();  // gone: no longer counted
  EXPECT_EQ(room.open_count(), 1u);
  EXPECT_EQ(room.admit(arrived, now), Admission::Admit);
}

TEST(ConnectionCaps, KeepHalfTheDescriptorsAndAnEighthForThePage) {
  const std::tuple<std::size_t, std::optional<std::uint64_t>, std::size_t> caps[] = {
      {512, std::nullopt, 512}, {512, 4096, 512}, {512, 100, 50}, {512, 1, 1}, {0, std::nullopt, 1},
  };
  for (const auto& [asked, descriptors, cap] : caps) EXPECT_EQ(connection_cap(asked, descriptors), cap) << asked;
  const std::pair<std::size_t, std::size_t> readers[] = {{512, 448}, {8, 7}, {7, 7}, {1, 1}};
  for (const auto& [cap, count] : readers) EXPECT_EQ(body_reader_cap(cap), count) << cap;
}

}  // namespace
}  // namespace brevanto::bridge
