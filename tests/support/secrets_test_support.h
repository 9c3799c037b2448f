#pragma once
// What the tests of the named secrets share: attributes written as a list of
// pairs, the records a search shows, a look-up's secret, and the record
// files of a store's secrets folder.

#include <gtest/gtest.h>
#include <pwprotect/pwprotect.h>

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "library_test_support.h"

using Attrs = std::vector<std::pair<std::string, std::string>>;

/// Attributes as the C interface takes them, pointing into attrs.
inline std::vector<pwp_attribute> CAttributes(const Attrs& attrs) {
  std::vector<pwp_attribute> out;
  for (const auto& [name, value] : attrs) out.push_back({name.c_str(), value.c_str()});
  return out;
}

/// One record as a visitor saw it.
struct SeenRecord {
  std::string label;
  std::map<std::string, std::string> attributes;
  long long created = 0;
  long long modified = 0;
};

inline int CollectRecord(const pwp_secret_info* info, void* user) {
  SeenRecord seen{info->label, {}, info->created, info->modified};
  for (std::size_t i = 0; i < info->attribute_count; ++i)
    seen.attributes[info->attributes[i].name] = info->attributes[i].value;
  static_cast<std::vector<SeenRecord>*>(user)->push_back(std::move(seen));
  return 0;
}

/// A look-up: its code, the secret and the record shown.
struct LookedUp {
  pwp_code code = PWP_OK;
  std::string secret;
  std::vector<SeenRecord> shown;
  std::string message;
};

inline LookedUp Lookup(pwp_context* context, const Attrs& attrs) {
  LookedUp out;
  const auto c = CAttributes(attrs);
  unsigned char* secret = nullptr;
  std::size_t size = 0;
  pwp_error error{};
  out.code = pwp_secret_lookup(context, c.data(), c.size(), 0, CollectRecord, &out.shown, &secret,
                               &size, &error);
  Owned<unsigned char> held(secret);
  if (secret != nullptr) out.secret.assign(reinterpret_cast<const char*>(secret), size);
  if (out.code != PWP_OK) out.message = error.message;
  return out;
}

/// A search: its code, the records shown and how many did not open.
struct Searched {
  pwp_code code = PWP_OK;
  std::vector<SeenRecord> shown;
  std::size_t unreadable = 0;
  std::string message;
};

inline Searched Search(pwp_context* context, const Attrs& attrs) {
  Searched out;
  const auto c = CAttributes(attrs);
  pwp_error error{};
  out.code = pwp_secret_search(context, c.data(), c.size(), 0, CollectRecord, &out.shown,
                               &out.unreadable, &error);
  if (out.code != PWP_OK) out.message = error.message;
  return out;
}

/// Stores; the code, and the line on a refusal.
inline std::pair<pwp_code, std::string> Store(pwp_context* context, const Attrs& attrs,
                                              const char* label, const std::string& secret) {
  const auto c = CAttributes(attrs);
  pwp_error error{};
  const pwp_code code = pwp_secret_store(context, c.data(), c.size(), label, secret.data(),
                                         secret.size(), 0, &error);
  return {code, code == PWP_OK ? std::string() : std::string(error.message)};
}

/// Clears; the code and how many went.
inline std::pair<pwp_code, std::size_t> Clear(pwp_context* context, const Attrs& attrs) {
  const auto c = CAttributes(attrs);
  std::size_t cleared = 0;
  pwp_error error{};
  const pwp_code code = pwp_secret_clear(context, c.data(), c.size(), 0, &cleared, &error);
  return {code, cleared};
}

/// The names in the secrets folder below a data home.
inline std::vector<std::string> FolderNames(const std::string& dataHome) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry :
       std::filesystem::directory_iterator(dataHome + "/pwprotect/secrets", ec))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}
