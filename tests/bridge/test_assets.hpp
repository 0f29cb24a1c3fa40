// An asset table built in the test from plain files, compressed as the
// build step compresses them.
#pragma once
#include <brotli/encode.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "bridge/assets.hpp"

namespace brevanto::bridge {

// Each entry of assets_ points into a string of compressed_, so the strings must neither change
// nor move once the constructor has filled the table.
class TestAssets {
 public:
  TestAssets(std::map<std::string, std::string> files, std::vector<std::string_view> hashes = {})
      : hashes_(std::move(hashes)) {
    for (auto& [key, bytes] : files) {
      std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 64, '\0');
      std::size_t size = out.size();
      BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                            reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                            reinterpret_cast<std::uint8_t*>(out.data()));
      // On input size holds the room in the buffer, on return the bytes written. Cutting to it
      // keeps the padding zeros out of the length that the table later gives.
      out.resize(size);
      keys_.push_back(key);
      compressed_.push_back(std::move(out));
    }
    // A second loop, because push_back above may move the strings, and a short one keeps its bytes
    // inside itself.
    for (std::size_t i = 0; i < keys_.size(); ++i) {
      assets_.push_back({keys_[i], reinterpret_cast<const unsigned char*>(compressed_[i].data()), compressed_[i].size()});
    }
    table_ = {assets_, hashes_};
  }
  const AssetTable& table() const { return table_; }

 private:
  std::vector<std::string> keys_;  // std::map gave them sorted
  std::vector<std::string> compressed_;
  std::vector<EmbeddedAsset> assets_;
  std::vector<std::string_view> hashes_;
  AssetTable table_;
};

}  // namespace brevanto::bridge
