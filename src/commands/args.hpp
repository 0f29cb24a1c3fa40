// Reading a command's arguments, with the dispatcher's error texts. Include
// only from command .cpp files: it pulls in the JSON codecs.
#pragma once
#include <fmt/format.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "commands/command.hpp"
#include "json/codec.hpp"

namespace brevanto::commands {

// "invalid args `{key}` for command `{command}`: {reading error}"
inline std::string invalid_args(std::string_view command, std::string_view key, const json::ReadError& error) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, error.text);
}

inline const json::Value* find_arg(const json::Value& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

// "command {command} missing required key {key}"
inline std::string missing_required_key(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

// A required argument: a missing key fails with missing_required_key; null
// is decoded like any value.
template <class T, class C = json::Codec<T>>
std::expected<T, std::string> required_arg(const json::Value& args, std::string_view command, std::string_view key) {
  const json::Value* v = find_arg(args, key);
  if (!v) return std::unexpected(missing_required_key(command, key));
  auto value = C::read(*v);
  if (!value) return std::unexpected(invalid_args(command, key, value.error()));
  return std::move(*value);
}

// A required string argument read where it lies in `args`, for texts too
// large to copy (a pasted subscription); the errors of required_arg.
inline std::expected<std::string_view, std::string> required_text_arg(const json::Value& args, std::string_view command,
                                                                      std::string_view key) {
  const json::Value* v = find_arg(args, key);
  if (!v) return std::unexpected(missing_required_key(command, key));
  if (!v->is_string()) return std::unexpected(invalid_args(command, key, json::Codec<std::string>::read(*v).error()));
  return std::string_view(v->get_ref<const std::string&>());
}

// An optional argument: missing or null is absent.
template <class T, class C = json::Codec<T>>
std::expected<std::optional<T>, std::string> optional_arg(const json::Value& args, std::string_view command,
                                                          std::string_view key) {
  const json::Value* v = find_arg(args, key);
  if (!v || v->is_null()) return std::optional<T>{};
  auto value = C::read(*v);
  if (!value) return std::unexpected(invalid_args(command, key, value.error()));
  return std::optional<T>(std::move(*value));
}

}  // namespace brevanto::commands
