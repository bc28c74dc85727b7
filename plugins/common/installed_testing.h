// Test support: a real plugin manager with first-party plugins installed from
// the signed catalog that the build produced, and commands run through its
// Execute.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/context/context.h"
#include "core/json/json.h"
#include "core/modules/testcontrolwire/id.h"
#include "foundation/plugin/manager.h"
#include "testing/manager_testing.h"
#include "testing/release_fixture.h"

namespace ostrel::plugins::testsupport {

using plugin::testsupport::eventually;
using plugin::testsupport::liveMembers;
using plugin::testsupport::readFile;
using testcontrolwire::Command;
using testcontrolwire::Reply;

// The catalog entry of plugin id and its archive bytes.
inline std::pair<plugin::Package, std::string> catalogPackage(const std::string& id) {
  std::string dir = OSTREL_PLUGIN_CATALOG;
  auto catalog = json::parse(readFile(dir + "/catalog.json"));
  if (!catalog || !catalog->contains("packages")) {
    ADD_FAILURE() << "no catalog in " << dir;
    return {};
  }
  for (const auto& entry : (*catalog)["packages"]) {
    auto pkg = plugin::packageFromJson(entry);
    if (pkg && pkg->ID == id) return {*pkg, readFile(dir + "/" + pkg->Build.Name)};
  }
  ADD_FAILURE() << "no package " << id << " in " << dir;
  return {};
}

// A manager in a fresh directory with the given plugins installed from the
// catalog and enabled.
class InstalledPlugins {
 public:
  explicit InstalledPlugins(std::initializer_list<std::string> ids) {
    auto m = plugin::NewManager(dir_.file("plugins"));
    if (!m) {
      ADD_FAILURE() << m.error().text();
      return;
    }
    manager_ = std::move(*m);
    for (const auto& id : ids) {
      auto [pkg, archive] = catalogPackage(id);
      auto installed = manager_->Install(pkg, archive);
      EXPECT_TRUE(installed) << id << ": " << (installed ? "" : installed.error().text());
      auto enabled = manager_->Enable(id, true);
      EXPECT_TRUE(enabled) << id << ": " << (enabled ? "" : enabled.error().text());
    }
  }

  plugin::Manager& manager() { return *manager_; }

  Reply execute(Command c) {
    if (c.id.empty()) c.id = testcontrolwire::NewID();
    return manager_->Execute(Context::background(), "operator@example", "0123456789abcdef0123456789abcdef", c);
  }

  // The reply's data as JSON (a failed test when it is not).
  static json::Value data(const Reply& r) {
    auto v = json::parse(r.data);
    if (!v) {
      ADD_FAILURE() << "reply data is not JSON: " << r.data;
      return json::Value::object();
    }
    return *v;
  }

 private:
  ostrel::testing::TempDir dir_;
  std::unique_ptr<plugin::Manager> manager_;
};

inline Command op(std::string name) {
  Command c;
  c.op = std::move(name);
  return c;
}

}  // namespace ostrel::plugins::testsupport
