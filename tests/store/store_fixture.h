// Shared helpers for the store tests: a fresh private temp directory per test, the example
// package and fixtures, and direct file access to the store root.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "store/store.h"

namespace tw::store::testing {

inline std::string ReadTextFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteTextFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

inline std::string ExamplePackage() {
  return ReadTextFile(std::string(TW_SOURCE_DIR) + "/examples/binary.json");
}
inline std::string ExampleFixtures() {
  return ReadTextFile(std::string(TW_SOURCE_DIR) + "/examples/binary.fixtures.json");
}

// The example fixtures with changes applied to the parsed document.
template <class Fn>
std::string EditFixtures(Fn fn) {
  boost::json::value v = boost::json::parse(ExampleFixtures());
  fn(v.as_object());
  return boost::json::serialize(v);
}

// The example fixtures with another provenance: a different report, so a different candidate
// of the same package.
inline std::string FixturesWithProvenance(const std::string& provenance) {
  return EditFixtures([&](boost::json::object& o) { o["provenance"] = provenance; });
}

class StoreTest : public ::testing::Test {
 public:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "/tw-store-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    base_ = tmpl;
    dir_ = base_ + "/protocol-packages";
  }
  void TearDown() override {
    store_.reset();
    std::string cmd = "chmod -R u+rwx '" + base_ + "' 2>/dev/null; rm -rf '" + base_ + "'";
    (void)std::system(cmd.c_str());
  }

  // Opens (creating) the store in the test's directory.
  Store& Open() {
    auto s = Store::New(dir_);
    EXPECT_TRUE(s.ok()) << s.message();
    store_ = std::move(s.value());
    return *store_;
  }

  Candidate MustStage(const std::string& pkg, const std::string& fixtures) {
    auto c = store_->Stage(CancelToken::Background(), pkg, fixtures);
    EXPECT_TRUE(c.ok()) << c.message();
    return c.ok() ? *c : Candidate{};
  }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // Every name in the store root with its bytes ("<symlink>", "<dir>" etc. for others).
  std::map<std::string, std::string> Snapshot() const {
    std::map<std::string, std::string> out;
    DIR* d = ::opendir(dir_.c_str());
    if (d == nullptr) return out;
    while (const struct dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n == "." || n == "..") continue;
      struct stat st;
      ::lstat(Path(n).c_str(), &st);
      if (S_ISREG(st.st_mode))
        out[n] = ReadTextFile(Path(n));
      else if (S_ISLNK(st.st_mode))
        out[n] = "<symlink>";
      else if (S_ISDIR(st.st_mode))
        out[n] = "<dir>";
      else
        out[n] = "<special>";
    }
    ::closedir(d);
    return out;
  }

  std::vector<std::string> Names(const std::string& prefix) const {
    std::vector<std::string> v;
    for (const auto& [n, _] : Snapshot())
      if (n.rfind(prefix, 0) == 0) v.push_back(n);
    return v;
  }

  std::string base_;
  std::string dir_;
  std::unique_ptr<Store> store_;
};

}  // namespace tw::store::testing
