// Installation records: load and quarantine, Install, List, Enable, Remove.
// Processes and Execute live in execute.cpp.
#include "foundation/plugin/manager.h"

#include <algorithm>
#include <filesystem>

#include "core/crypto/crypto.h"
#include "core/errors/macros.h"
#include "core/json/record.h"
#include "core/modules/configfile/configfile.h"
#include "core/modules/release/sign.h"
#include "core/sync/mutex.h"
#include "foundation/plugin/process.h"
#include "foundation/plugin/version.h"

namespace ostrel::plugin {

namespace {

namespace fs = std::filesystem;

constexpr const char* kRecord = "plugin installation";
constexpr configfile::Access kDirMode = configfile::Access::OwnerOnly;
constexpr configfile::Access kFileMode = configfile::Access::OwnerOnly;

// Lexically cleaned path without a trailing slash ("/" stays "/").
std::string cleanPath(const std::string& p) {
  std::string s = fs::path(p).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s.empty() ? "." : s;
}

}  // namespace

json::Value toJson(const Installed& r) {
  json::Value o = json::Value::object();
  o["manifest"] = toJson(r.Manifest);
  o["build"] = release::toJson(r.Build);
  o["enabled"] = r.Enabled;
  o["running"] = r.Running;
  json::putOmitEmpty(o, "pid", r.PID);
  json::putOmitEmpty(o, "error", r.Error);
  o["quarantined"] = r.Quarantined;
  return o;
}

Result<Installed> installedFromJson(const json::Value& v) {
  Installed r;
  json::Record rec(v, kRecord);
  rec.read("enabled", r.Enabled).read("running", r.Running).read("quarantined", r.Quarantined);
  rec.read("pid", r.PID).read("error", r.Error);
  OSTREL_TRY(rec.done());
  if (const json::Value* it = rec.member("manifest")) {
    OSTREL_ASSIGN_OR_RETURN(auto m, manifestFromJson(*it));
    r.Manifest = std::move(m);
  }
  if (const json::Value* it = rec.member("build")) {
    OSTREL_ASSIGN_OR_RETURN(auto b, release::buildFromJson(*it));
    r.Build = std::move(b);
  }
  return r;
}

Result<Installed> parseInstalled(std::string_view text) {
  OSTREL_ASSIGN_OR_RETURN(auto v, json::parse(text));
  return installedFromJson(v);
}

Manager::Manager(std::string root, ManagerOptions options)
    : root_(std::move(root)),
      clock_(options.clock ? *options.clock : Clock::real()),
      afterWrite_(std::move(options.afterWrite)),
      containment_(options.containment) {}

Manager::~Manager() { Close(); }

std::string Manager::dirOf(const std::string& id) const { return root_ + "/" + id; }

void Manager::wrote(const std::string& path) const {
  if (afterWrite_) afterWrite_(path);
}

Result<std::unique_ptr<Manager>> NewManager(const std::string& root, Clock& clock) {
  ManagerOptions o;
  o.clock = &clock;
  return NewManager(root, std::move(o));
}

Result<std::unique_ptr<Manager>> NewManager(const std::string& root, ManagerOptions options) {
  std::string clean = cleanPath(root);
  OSTREL_TRY(configfile::MakeDirs(clean, kDirMode));
  std::unique_ptr<Manager> m(new Manager(clean, std::move(options)));

  OSTREL_ASSIGN_OR_RETURN(auto entries, configfile::List(clean));
  std::vector<std::string> names;
  for (auto& e : entries) {
    // A link to a directory is not one.
    if (ValidPluginID(e.name) && e.kind == configfile::Kind::Directory) names.push_back(std::move(e.name));
  }

  sync::Lock lock(m->mu_);  // m is not shared yet: uncontended
  for (const auto& name : names) {
    std::string dir = m->dirOf(name);
    auto text = configfile::Read(dir + "/" + kRecordFile, kMaxRecordSize);
    if (!text && text.error().is(std::errc::no_such_file_or_directory)) continue;  // not an installation
    if (!text && !text.error().is(std::errc::file_too_large)) {
      m->quarantine(name, text.error());
      continue;
    }
    Result<Installed> rec = text ? parseInstalled(*text) : fail(text.error());
    if (!rec || rec->Manifest.ID != name || !rec->Manifest.Validate()) {
      m->quarantine(name, Error(strf("invalid plugin installation %s", name.c_str())));
      continue;
    }
    rec->Path = dir + "/" + kPackageFile;
    if (auto ok = m->settlePackage(dir, *rec); !ok) {
      m->quarantine(name, ok.error());
      continue;
    }
    rec->Running = false;
    rec->PID = 0;
    rec->Error.clear();
    rec->Quarantined = false;
    m->installed_[name].rec = std::move(*rec);
  }
  return m;
}

Result<> Manager::settlePackage(const std::string& dir, const Installed& rec) const {
  std::string staged = dir + "/" + kStagedPackageFile;
  auto inPlace = verifyPackageFile(rec.Path, rec.Build);
  auto st = configfile::StatLink(staged);
  if (!st) return inPlace;
  if (!inPlace && st->kind == configfile::Kind::File && verifyPackageFile(staged, rec.Build)) {
    // The record of an update was stored, its package not yet moved into
    // place: the update is committed, so it is finished here.
    if (auto r = configfile::Rename(staged, rec.Path); !r) {
      // Named by its target alone, as a failed update's quarantine reads.
      const ostrel::Error& e = r.error();
      return fail(wrapf(e.cause() ? *e.cause() : e, "rename onto %s", rec.Path.c_str()));
    }
    wrote(rec.Path);
    return {};
  }
  // A package waiting for a record that was never stored: the update did not
  // happen.
  if (inPlace) {
    if (auto removed = configfile::Remove(staged); removed && *removed) wrote(staged);
  }
  return inPlace;
}

void Manager::quarantine(const std::string& name, const ostrel::Error& err) {
  Installed q;
  q.Manifest.ID = name;
  q.Manifest.Name = "异常插件 " + name;
  q.Manifest.Description = "安装数据损坏，请重新安装";
  q.Enabled = false;
  q.Quarantined = true;
  q.Error = err.text();
  q.Path = dirOf(name) + "/" + kPackageFile;
  Entry& e = installed_[name];
  stop(e);
  e.rec = std::move(q);
}

Result<> Manager::save(const Installed& rec) {
  if (!ValidPluginID(rec.Manifest.ID)) return fail(kErrInvalidPath);
  std::string dir = dirOf(rec.Manifest.ID);
  // The directory normally exists; if it went missing it comes back private
  // (the writer would create it with the default mode).
  OSTREL_TRY(configfile::MakeDirs(dir, kDirMode));
  std::string path = dir + "/" + kRecordFile;
  OSTREL_TRY(configfile::Write(path, json::dump(toJson(rec)), kFileMode));
  wrote(path);
  return {};
}

Result<> Manager::Install(const Package& pkg, std::string_view archive) {
  sync::Lock lock(mu_);
  const auto& platform = packagePlatform();
  const release::Build& b = pkg.Build;
  if (!ValidPluginID(pkg.ID) || b.Component != "plugin-" + pkg.ID || b.OS != platform.os || b.Arch != platform.arch) {
    return fail(kErrIdentity);
  }
  OSTREL_TRY(release::VerifyBuild(b, b.Version));
  if (static_cast<int64_t>(archive.size()) != b.Size || crypto::hex(crypto::sha256(archive)) != b.SHA256) {
    return fail(kErrPackageDigest);
  }
  OSTREL_ASSIGN_OR_RETURN(auto contents, inspectPackage(archive));
  if (contents.manifest.ID != pkg.ID || contents.manifest.Version != b.Version) return fail(kErrManifestIdentity);

  auto old = installed_.find(pkg.ID);
  if (old != installed_.end()) {
    if (old->second.rec.Enabled) return fail(kErrDisableBeforeUpdate);
    // Part by part, numbers as numbers (1.10.0 after 1.9.0): the order in
    // which the plugin screen offers updates. An equal version installs again;
    // a quarantine record's empty version sorts before every other one.
    if (CompareVersions(contents.manifest.Version, old->second.rec.Manifest.Version) < 0) return fail(kErrDowngrade);
  }

  std::string dir = dirOf(pkg.ID);
  // Only a real directory is written into; a link placed here is refused.
  OSTREL_ASSIGN_OR_RETURN(auto made, configfile::MakeDir(dir, kDirMode));
  bool created = made;
  // The working installation stays whole until the new record is stored: the
  // new package waits beside the old one, the record commits the update, and
  // only then does the new package take the old one's place. A crash before
  // the record leaves the old installation (the waiting package is dropped
  // at the next load), one after it the new one (the move is finished at the
  // next load).
  std::string packagePath = dir + "/" + kPackageFile;
  std::string stagedPath = dir + "/" + kStagedPackageFile;
  auto undo = [&] {  // leave the disk as it was
    (void)configfile::Remove(stagedPath);
    std::error_code ec;
    if (created) fs::remove(dir, ec);  // only while empty
  };
  if (auto ok = configfile::Write(stagedPath, archive, kFileMode); !ok) {
    undo();
    return ok;
  }
  wrote(stagedPath);

  Installed rec;
  rec.Manifest = std::move(contents.manifest);
  rec.Build = b;
  rec.Path = packagePath;
  if (auto ok = save(rec); !ok) {
    undo();
    return ok;
  }
  if (configfile::Rename(stagedPath, packagePath)) {
    wrote(packagePath);
  } else {
    // Committed all the same: the package is used where it waits, and the
    // next load moves it into place.
    rec.Path = stagedPath;
  }
  Entry& e = installed_[pkg.ID];
  stop(e);  // a disabled or quarantined plugin has none; kept for safety
  e.rec = std::move(rec);
  return {};
}

std::vector<Installed> Manager::List() {
  sync::Lock lock(mu_);
  std::vector<Installed> out;
  out.reserve(installed_.size());
  for (const auto& [id, e] : installed_) {  // std::map: ascending byte order of ids
    Installed c = e.rec;
    // A process that ended on its own has been reaped already; it stays
    // attached until the next request notices (its "plugin_crashed").
    c.Running = e.proc && !e.proc->exited();
    c.PID = c.Running ? e.proc->pid() : 0;
    out.push_back(std::move(c));
  }
  std::sort(out.begin(), out.end(), [](const Installed& a, const Installed& b) { return a.Manifest.ID < b.Manifest.ID; });
  return out;
}

Result<> Manager::CheckEnable(const std::string& id, bool enabled) {
  sync::Lock lock(mu_);
  auto it = installed_.find(id);
  if (it == installed_.end()) return fail(kErrNotInstalled);
  if (enabled && it->second.rec.Quarantined) return fail(kErrQuarantined);
  return {};
}

Result<> Manager::Enable(const std::string& id, bool enabled) {
  sync::Lock lock(mu_);
  auto it = installed_.find(id);
  if (it == installed_.end()) return fail(kErrNotInstalled);
  Entry& e = it->second;
  if (enabled && e.rec.Quarantined) return fail(kErrQuarantined);
  bool was = e.rec.Enabled;
  e.rec.Enabled = enabled;
  if (auto ok = save(e.rec); !ok) {
    e.rec.Enabled = was;
    return ok;
  }
  if (!enabled) {
    cut(&id);
    stop(e);
  }
  return {};
}

Result<> Manager::Remove(const std::string& id) {
  sync::Lock lock(mu_);
  auto it = installed_.find(id);
  if (it == installed_.end()) return fail(kErrNotInstalled);
  Entry& e = it->second;
  if (e.rec.Enabled) return fail(kErrDisableBeforeRemove);
  cut(&id);
  stop(e);
  std::string dir = cleanPath(root_ + "/" + id);
  if (!ValidPluginID(id) || cleanPath(fs::path(dir).parent_path().string()) != root_) return fail(kErrInvalidPath);
  // The record goes first: a directory that a crash left half deleted is no
  // installation (the load skips it) rather than a damaged one.
  std::string record = dir + "/" + kRecordFile;
  if (auto removed = configfile::Remove(record); removed && *removed) wrote(record);  // else the removal below tells
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec) return fail(wrapf(Error::system(ec), "remove %s", dir.c_str()));
  installed_.erase(it);
  return {};
}

}  // namespace ostrel::plugin
