/*
 * Adds a poisoned mark, and the log line for it, to a plain mutex. A holder that leaves by an
 * exception sets the mark in unlock; lock and try_lock report it once they hold the mutex, and
 * they take a poisoned lock like any other.
 */
#include "storage/named_lock.hpp"

#include "log/app_log.hpp"

namespace brevanto::storage {

std::string poisoned_lock_message(std::string_view name) {
  std::string text(name);
  text += " lock was poisoned — recovering (previous panic left the mutex tainted)";
  return text;
}

std::string poisoned_lock_short_message(std::string_view name) {
  std::string text(name);
  text += " lock was poisoned — recovering";
  return text;
}

void NamedMutex::lock(PoisonReport report) {
  mutex_.lock();
  report_if_poisoned(report);
}

bool NamedMutex::try_lock(PoisonReport report) {
  if (!mutex_.try_lock()) return false;
  report_if_poisoned(report);
  return true;
}

void NamedMutex::unlock(bool unwinding) {
  // The mark stays once set: every later taker logs again.
  if (unwinding) poisoned_.store(true, std::memory_order_release);
  // The mark is set before this release, so the next holder is sure to see it.
  mutex_.unlock();
}

void NamedMutex::report_if_poisoned(PoisonReport report) const {
  if (!poisoned()) return;
  switch (report) {
    case PoisonReport::Full: append_app_log(LogLevel::Error, "lock", poisoned_lock_message(name_)); break;
    case PoisonReport::Short: append_app_log(LogLevel::Error, "lock", poisoned_lock_short_message(name_)); break;
    case PoisonReport::Silent: break;
  }
}

}  // namespace brevanto::storage
