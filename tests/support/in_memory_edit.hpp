// A test's change of the store in memory: the copy becomes the current
// version when the edit goes (unless it goes by an exception), with no save,
// as a test's set-up wants it.
//   testing::in_memory_edit(state.store)->settings.api_port = 9090;
#pragma once
#include <exception>

#include "storage/store_versions.hpp"

namespace brevanto::testing {

class InMemoryEdit {
 public:
  explicit InMemoryEdit(storage::NamedLock<StoreData>& lock)
      : guard_(lock.lock()), exceptions_at_entry_(std::uncaught_exceptions()) {}
  InMemoryEdit(const InMemoryEdit&) = delete;
  InMemoryEdit& operator=(const InMemoryEdit&) = delete;
  ~InMemoryEdit() {
    if (std::uncaught_exceptions() == exceptions_at_entry_) guard_.commit();
  }
  StoreData& operator*() { return *guard_; }
  StoreData* operator->() { return &*guard_; }

 private:
  storage::NamedLock<StoreData>::Guard guard_;
  int exceptions_at_entry_;
};

inline InMemoryEdit in_memory_edit(storage::NamedLock<StoreData>& lock) { return InMemoryEdit(lock); }

}  // namespace brevanto::testing
