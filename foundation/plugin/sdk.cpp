#include "foundation/plugin/sdk.h"

#include <algorithm>
#include <regex>
#include <unordered_set>

#include "core/errors/macros.h"
#include "core/json/record.h"

namespace ostrel::plugin {

namespace {

constexpr const char* kManifestRecord = "plugin manifest";
constexpr const char* kPackageRecord = "package";
constexpr const char* kCatalogRecord = "catalog";

json::Value stringArray(const std::vector<std::string>& v) {
  json::Value a = json::Value::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

}  // namespace

bool ValidPluginID(std::string_view id) {
  // Compiled once and shared by every caller; matching is read-only and safe
  // from any thread. std::regex costs about a microsecond per match here,
  // negligible next to the file work around every call.
  static const std::regex pattern("^[a-z][a-z0-9-]{0,47}$", std::regex::ECMAScript | std::regex::optimize);
  // Bounded before matching: an over-long input cannot match and the
  // backtracking matcher need not walk it.
  if (id.size() > 48) return false;
  return std::regex_match(id.begin(), id.end(), pattern);
}

Result<> Manifest::Validate() const {
  if (Protocol != 1 || !ValidPluginID(ID) || Name.empty() || Version.empty() || Executable != kExecutableEntry ||
      Operations.empty() || Operations.size() > 64 || Permissions.empty() || Permissions.size() > 8) {
    return fail(kErrInvalidManifest);
  }
  std::unordered_set<std::string_view> seen;
  for (const auto& op : Operations) {
    if (op.empty() || op.size() > 64 || !seen.insert(op).second) return fail(kErrOperation);
  }
  for (const auto& p : Permissions) {
    if (std::find(std::begin(kPermissions), std::end(kPermissions), p) == std::end(kPermissions)) {
      return fail(strf("unknown permission %s", p.c_str()));
    }
  }
  return {};
}

bool Manifest::Allows(std::string_view op) const {
  return std::find(Operations.begin(), Operations.end(), op) != Operations.end();
}

json::Value toJson(const Manifest& m) {
  json::Value o = json::Value::object();
  o["protocol"] = m.Protocol;
  o["id"] = m.ID;
  o["name"] = m.Name;
  o["version"] = m.Version;
  o["executable"] = m.Executable;
  o["description"] = m.Description;
  o["operations"] = stringArray(m.Operations);
  o["permissions"] = stringArray(m.Permissions);
  return o;
}

Result<Manifest> manifestFromJson(const json::Value& v) {
  Manifest m;
  json::Record r(v, kManifestRecord);
  r.read("protocol", m.Protocol).read("id", m.ID).read("name", m.Name).read("version", m.Version);
  r.read("executable", m.Executable).read("description", m.Description);
  r.read("operations", m.Operations).read("permissions", m.Permissions);
  OSTREL_TRY(r.done());
  return m;
}

Result<Manifest> parseManifest(std::string_view text) {
  OSTREL_ASSIGN_OR_RETURN(auto v, json::parse(text));
  return manifestFromJson(v);
}

json::Value toJson(const Package& p) {
  json::Value o = json::Value::object();
  o["id"] = p.ID;
  o["name"] = p.Name;
  o["description"] = p.Description;
  o["build"] = release::toJson(p.Build);
  return o;
}

Result<Package> packageFromJson(const json::Value& v) {
  Package p;
  json::Record r(v, kPackageRecord);
  r.read("id", p.ID).read("name", p.Name).read("description", p.Description);
  OSTREL_TRY(r.done());
  if (const json::Value* it = r.member("build")) {
    OSTREL_ASSIGN_OR_RETURN(auto b, release::buildFromJson(*it));
    p.Build = std::move(b);
  }
  return p;
}

Result<Package> parsePackage(std::string_view text) {
  OSTREL_ASSIGN_OR_RETURN(auto v, json::parse(text));
  return packageFromJson(v);
}

json::Value toJson(const Catalog& c) {
  json::Value o = json::Value::object();
  o["version"] = c.Version;
  o["packages"] = nullptr;
  if (c.Packages) {
    o["packages"] = json::Value::array();
    for (const auto& p : *c.Packages) o["packages"].push_back(toJson(p));
  }
  o["downloads"] = nullptr;
  if (c.Downloads) {
    o["downloads"] = json::Value::array();
    for (const auto& b : *c.Downloads) o["downloads"].push_back(release::toJson(b));
  }
  return o;
}

Result<Catalog> catalogFromJson(const json::Value& v) {
  Catalog c;
  json::Record r(v, kCatalogRecord);
  r.read("version", c.Version);
  OSTREL_TRY(r.done());
  if (const json::Value* it = r.member("packages")) {
    if (!it->is_array()) return fail(strf("%s: \"packages\" is not an array", kCatalogRecord));
    c.Packages.emplace();
    for (const auto& e : *it) {
      OSTREL_ASSIGN_OR_RETURN(auto p, packageFromJson(e));
      c.Packages->push_back(std::move(p));
    }
  }
  if (const json::Value* it = r.member("downloads")) {
    if (!it->is_array()) return fail(strf("%s: \"downloads\" is not an array", kCatalogRecord));
    c.Downloads.emplace();
    for (const auto& e : *it) {
      OSTREL_ASSIGN_OR_RETURN(auto b, release::buildFromJson(e));
      c.Downloads->push_back(std::move(b));
    }
  }
  return c;
}

Result<Catalog> parseCatalog(std::string_view text) {
  OSTREL_ASSIGN_OR_RETURN(auto v, json::parse(text));
  return catalogFromJson(v);
}

}  // namespace ostrel::plugin
