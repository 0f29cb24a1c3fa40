// Whole core configurations that the user runs unchanged instead of the
// generated one: which core a text is written for, and whether it is a usable
// configuration of that core. Pure functions of the text.
#pragma once
#include <expected>
#include <string>
#include <string_view>

#include "domain/app_error.hpp"
#include "domain/subscription.hpp"

namespace brevanto::subscription {

// JSON whose outbounds/inbounds entries carry only `protocol` keys is Xray,
// only `type` keys sing-box; text that looks like Clash YAML is mihomo.
std::expected<CustomConfigKind, AppError> detect_custom_config_kind(std::string_view text);

// The validators answer the text to keep: sing-box and Xray configurations
// written again with two-space indentation and sorted keys, a mihomo one
// trimmed and otherwise as given. Failures are SubscriptionParse texts that
// name what is missing, or EmptySubscription.
std::expected<std::string, AppError> validate_custom_singbox_config(std::string_view text);
std::expected<std::string, AppError> validate_custom_xray_config(std::string_view text);
std::expected<std::string, AppError> validate_custom_mihomo_config(std::string_view text);

// The validator of `kind`.
std::expected<std::string, AppError> validate_custom_config(CustomConfigKind kind, std::string_view text);

// "sing-box", "mihomo", "Xray": the name a configuration gets when the user
// gives none.
std::string_view custom_config_display_name(CustomConfigKind kind);

}  // namespace brevanto::subscription
