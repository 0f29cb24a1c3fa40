#include "storage/store_migrate.hpp"

namespace brevanto::storage {

bool migrate_store_v12(StoreData& store, const SubscriptionTexts&) {
  if (store.schema_version >= 12) return false;
  store.schema_version = 12;
  return true;
}

}  // namespace brevanto::storage
