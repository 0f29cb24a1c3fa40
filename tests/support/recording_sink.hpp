// An event sink that keeps what the program sent to the page.
#pragma once
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/app_handle.hpp"

namespace brevanto::testing {

class RecordingSink final : public EventSink {
 public:
  void emit(std::string_view event, std::string payload_json) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), std::move(payload_json));
  }
  std::vector<std::pair<std::string, std::string>> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> events_;
};

}  // namespace brevanto::testing
