// The file form of the store: the JSON tree that is written (every object's
// keys in ascending byte order), the indented text of store.json, and the
// lenient reader that turns any JSON value into a store without failing.
#pragma once
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "domain/app_error.hpp"
#include "json/value.hpp"
#include "storage/store_data.hpp"

namespace brevanto::storage {

// The twelve root keys, every one always present. Held-back items are not in
// it (store_file_text appends them).
json::Value serialize_store_root(const StoreData& data);

// The bytes of a store file as pieces: the writer's own text, and at places
// in it runs of texts kept elsewhere (each node's, a pasted list's), which a
// save writes to the file where they stand. A large store is ten megabytes:
// joined into one string first, they were copied once more into fresh pages
// before the write could begin.
class StoreText {
 public:
  // Kept texts that belong at `at` in the frame, in order; `drop_first`
  // bytes of the first one are left out (its separator, where it opens an
  // array).
  void insert(std::size_t at, std::vector<std::shared_ptr<const std::string>> texts, std::size_t drop_first = 0);
  void set_frame(std::string frame) { frame_ = std::move(frame); }

  std::size_t size() const;
  // The bytes in order: views into the frame and the kept texts.
  std::vector<std::string_view> pieces() const;
  bool equals(std::string_view bytes) const;
  std::string joined() const;

 private:
  struct Insert {
    std::size_t at;
    std::vector<std::shared_ptr<const std::string>> texts;
    std::size_t drop_first;
  };
  std::string frame_;
  std::vector<Insert> inserts_;  // in order of place
};

// The bytes of store.json: the root with each collection's held-back items
// after its own elements, two-space indentation, no final line break. Fails
// only with the Storage error "serialize store: …".
std::expected<StoreText, AppError> store_file_pieces(const StoreData& data);
std::expected<std::string, AppError> store_file_text(const StoreData& data);

struct DecodedStore {
  StoreData data;
  // The subscriptions show damage: the root is not an object, `subscriptions`
  // is missing or not an array, or some of its items did not decode. Only such
  // a file may be replaced by a backup for lack of subscriptions.
  bool subscriptions_damaged = false;
  // The root was an object; a store file whose root is anything else is
  // treated as unreadable by the load.
  bool root_is_object = true;
  // The warning lines the decode logged, in order.
  std::vector<std::string> warnings;
};

// Decodes item by item: an element that fails is logged (warn, "storage") and
// held back; a section that fails falls back to its defaults with a warning.
DecodedStore decode_store(const json::Value& root);
// Parses and decodes the text of a store file, as parse_json and decode_store
// would: the same records, the same warnings, and on a text that is not JSON
// the parser's message. The lists are read element by element without
// building the whole document as a tree.
std::expected<DecodedStore, std::string> decode_store_text(std::string_view text);
// The same for a file's text as read_file_limited gives it, parsed in place.
std::expected<DecodedStore, std::string> decode_store_text(const std::string& text);
StoreData decode_store_lenient(const json::Value& root);

// The warnings a decode of store_file_text(data) logs, found without writing
// or parsing the file: the file's own records read back, so only the held-back
// items that still fail to decode speak, each as the decode words it.
std::vector<std::string> held_back_warnings(const HeldBackItems& held);

}  // namespace brevanto::storage
