// Codec of the settings record, for tables that hold it (the store root).
// Include only from .cpp files: it pulls in the JSON codecs.
#pragma once
#include "domain/settings.hpp"
#include "json/codec.hpp"

namespace brevanto {

const json::Record<AppSettings>& app_settings_record();

}  // namespace brevanto

namespace brevanto::json {

template <>
struct Codec<AppSettings> : RecordCodec<AppSettings, &app_settings_record> {};

}  // namespace brevanto::json
