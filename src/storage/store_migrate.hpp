// Schema upgrades: each step tests the version, edits the data and raises the
// version, so one pass takes a store of any age to the current schema and a
// current store passes unchanged. A few repairs between them run on every
// load. No step fails; only the version 12 step and the inlining of file
// subscriptions read files.
#pragma once
#include <map>
#include <string>

#include "storage/store_data.hpp"

namespace brevanto::storage {

// Version 2 or below: legacy rule-set names, legacy top-level rules gathered
// into "general-rules", sets split by the kind of their rules' targets, DNS
// rule sets turned into rule sets; then (versions 0 to 2) each set's DNS rules
// folded into its rules. Version 3.
void migrate_store_v3(StoreData& store);
// Version 3 or below: a "general-rules" set holding only the default direct
// rules is removed, otherwise it becomes a user set. Version 4.
void migrate_store_v4(StoreData& store);
// Below 5: automatic updates of remote sets off. Version 5.
void migrate_store_v5(StoreData& store);
// 5 or below: each rule of a local set takes its target from the set's
// strategy (smart sets keep theirs). Version 6.
void migrate_store_v6(StoreData& store);
// 6 or below: the missing built-in remote sets at the head of the list, in
// table order. Version 7.
void add_missing_builtin_rule_sets(StoreData& store);
// 7 or below: "general-rules" and the legacy top-level rules go. Version 8.
void migrate_store_v8(StoreData& store);
// 8 or below: the built-in remote sets' legacy ids become the system ids;
// other "builtin-" sets become user sets. Version 9.
void migrate_builtin_remote_rule_sets(StoreData& store);
// Every load: a file subscription (not an internal "brevanto:" path) takes the
// file's text as pasted text when it is a regular UTF-8 file of at most 8 MiB
// with content; every such subscription stops updating automatically.
void inline_file_subscription_sources(StoreData& store);
// 9 or below: version 10.
void migrate_store_v10(StoreData& store);
// 10 or below: node ids scoped by their subscription, references following.
// Version 11.
void migrate_store_v11(StoreData& store);

// Subscription id -> its raw text, for the version 12 step.
using SubscriptionTexts = std::map<std::string, std::string>;

// 11 or below: nodes of Clash YAML subscriptions get the server-name
// resolvers their subscription's text declares. Version 12. True when the
// version was below 12 (the caller then saves).
bool migrate_store_v12(StoreData& store, const SubscriptionTexts& texts);

// 12 or below: the controller secret on, whatever the store said: earlier
// versions left the core's controller open to every page and local user by
// default. Runs after the version 12 step; a user who turns the secret off
// afterwards keeps that. Version 13.
void migrate_store_v13(StoreData& store);

// The repairs and upgrades of a load, in order, from the DNS rule-set repair
// to the activation rule (everything but the version 12 and 13 steps).
void upgrade_store(StoreData& store);

}  // namespace brevanto::storage
