/*
 * Converts builds and manifests to and from JSON and picks the build that fits a running program.
 * A blank Form or Component stays as stored; the defaults come in only through form() and
 * component(), which BuildFor compares. Decoding runs from text through json::parse to a
 * json::Record, and buildFromJson serves both a lone build and each element of a manifest.
 */
#include "core/modules/release/manifest.h"

#include "core/errors/macros.h"
#include "core/json/record.h"
#include "core/strings/strings.h"

namespace ostrel::release {

namespace {}  // namespace

bool blank(std::string_view s) { return strings::Trim(s, strings::Space::ascii).empty(); }

bool ValidPackageFileName(std::string_view name) {
  // The explicit length 2 keeps the NUL in the search set; as a plain C string it would end after
  // the slash.
  return name.ends_with(".zip") && name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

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
    // Only the build's form gets a default. An id with an empty Form therefore matches nothing,
    // since form() never returns an empty string.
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
  Build b;
  json::Record r(v, R);
  r.read("os", b.OS).read("arch", b.Arch).read("form", b.Form).read("component", b.Component).read("name", b.Name);
  r.read("sha256", b.SHA256).read("version", b.Version).read("sig", b.Sig).read("size", b.Size);
  // The chained reads return no result of their own, so their errors surface here, before b is
  // handed out.
  OSTREL_TRY(r.done());
  return b;
}

Result<Build> parseBuild(std::string_view text) {
  OSTREL_ASSIGN_OR_RETURN(auto v, json::parse(text));
  return buildFromJson(v);
}

json::Value toJson(const Manifest& m) {
  json::Value o = json::Value::object();
  o["schema"] = m.Schema;
  o["version"] = m.Version;
  json::putOmitEmpty(o, "notes", m.Notes);
  json::putOmitEmpty(o, "updated", m.Updated);
  json::putOmitEmpty(o, "downloads", m.Downloads);
  // Unlike the optional members, "builds" is written even when there are none, as an empty array.
  json::Value builds = json::Value::array();
  for (const Build& b : m.Builds) builds.push_back(toJson(b));
  o["builds"] = std::move(builds);
  return o;
}

Result<Manifest> manifestFromJson(const json::Value& v) {
  static constexpr const char* R = "release manifest";
  Manifest m;
  json::Record r(v, R);
  r.read("schema", m.Schema).read("version", m.Version).read("notes", m.Notes).read("updated", m.Updated);
  r.read("downloads", m.Downloads);
  OSTREL_TRY(r.done());
  // A missing "builds" leaves the list empty, while a single build that does not decode fails the
  // whole manifest.
  if (const json::Value* it = r.member("builds")) {
    if (!it->is_array()) return fail(strf("%s: \"builds\" is not an array", R));
    for (const auto& e : *it) {
      OSTREL_ASSIGN_OR_RETURN(auto b, buildFromJson(e));
      m.Builds.push_back(std::move(b));
    }
  }
  return m;
}

Result<Manifest> parseManifest(std::string_view text) {
  OSTREL_ASSIGN_OR_RETURN(auto v, json::parse(text));
  return manifestFromJson(v);
}

}  // namespace ostrel::release
