#include "core/modules/release/manifest.h"

#include "core/modules/release/jsonread.h"
#include "core/strings/strings.h"

namespace ostrel::release {

namespace {
namespace jr = jsonread;
}  // namespace

bool blank(std::string_view s) { return strings::Trim(s, strings::Space::ascii).empty(); }

std::string Build::component() const { return blank(Component) ? "client" : Component; }

std::string Build::form() const { return blank(Form) ? "console" : Form; }

std::string Build::VersionIn(const Manifest& m) const {
  std::string_view v = strings::Trim(Version, strings::Space::ascii);
  return v.empty() ? m.Version : std::string(v);
}

std::string SelfID::component() const { return blank(Component) ? "client" : Component; }

std::string SelfID::String() const { return component() + " " + OS + "/" + Arch + " " + Form; }

std::pair<Build, bool> Manifest::BuildFor(const SelfID& id) const {
  std::string wantComponent = id.component();
  for (const Build& b : Builds) {
    if (b.OS == id.OS && b.Arch == id.Arch && b.form() == id.Form && b.component() == wantComponent) return {b, true};
  }
  return {Build{}, false};
}

json::Value toJson(const Build& b) {
  json::Value o = json::Value::object();
  o["os"] = b.OS;
  o["arch"] = b.Arch;
  json::putOmitEmpty(o, "form", b.Form);
  json::putOmitEmpty(o, "component", b.Component);
  o["name"] = b.Name;
  o["sha256"] = b.SHA256;
  o["size"] = b.Size;
  json::putOmitEmpty(o, "version", b.Version);
  json::putOmitEmpty(o, "sig", b.Sig);
  return o;
}

Result<Build> buildFromJson(const json::Value& v) {
  static constexpr const char* R = "build";
  if (auto r = jr::object(v, R); !r) return fail(r.error());
  Build b;
  for (auto [key, field] : {std::pair{"os", &b.OS}, {"arch", &b.Arch}, {"form", &b.Form}, {"component", &b.Component},
                            {"name", &b.Name}, {"sha256", &b.SHA256}, {"version", &b.Version}, {"sig", &b.Sig}}) {
    if (auto r = jr::string(v, R, key, *field); !r) return fail(r.error());
  }
  if (auto r = jr::int64(v, R, "size", b.Size); !r) return fail(r.error());
  return b;
}

Result<Build> parseBuild(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return fail(v.error());
  return buildFromJson(*v);
}

json::Value toJson(const Manifest& m) {
  json::Value o = json::Value::object();
  o["schema"] = m.Schema;
  o["version"] = m.Version;
  json::putOmitEmpty(o, "notes", m.Notes);
  json::putOmitEmpty(o, "updated", m.Updated);
  json::putOmitEmpty(o, "downloads", m.Downloads);
  json::Value builds = json::Value::array();
  for (const Build& b : m.Builds) builds.push_back(toJson(b));
  o["builds"] = std::move(builds);
  return o;
}

Result<Manifest> manifestFromJson(const json::Value& v) {
  static constexpr const char* R = "release manifest";
  if (auto r = jr::object(v, R); !r) return fail(r.error());
  Manifest m;
  if (auto r = jr::int64(v, R, "schema", m.Schema); !r) return fail(r.error());
  for (auto [key, field] : {std::pair{"version", &m.Version}, {"notes", &m.Notes}, {"updated", &m.Updated},
                            {"downloads", &m.Downloads}}) {
    if (auto r = jr::string(v, R, key, *field); !r) return fail(r.error());
  }
  auto it = v.find("builds");
  if (it != v.end() && !it->is_null()) {
    if (!it->is_array()) return fail(strf("%s: \"builds\" is not an array", R));
    for (const auto& e : *it) {
      auto b = buildFromJson(e);
      if (!b) return fail(b.error());
      m.Builds.push_back(std::move(*b));
    }
  }
  return m;
}

Result<Manifest> parseManifest(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return fail(v.error());
  return manifestFromJson(*v);
}

}  // namespace ostrel::release
