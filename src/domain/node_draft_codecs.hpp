// Codec of the node form, for command arguments (required_arg /
// optional_arg) and for records that carry a form. Include only from .cpp
// files: it pulls in the JSON codecs.
#pragma once
#include "domain/node_draft.hpp"
#include "json/codec.hpp"

namespace brevanto {

const json::Record<ManualNodeDraft>& manual_node_draft_record();

}  // namespace brevanto

namespace brevanto::json {

template <>
struct Codec<ManualNodeDraft> : RecordCodec<ManualNodeDraft, &manual_node_draft_record> {};

}  // namespace brevanto::json
