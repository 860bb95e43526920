// The desktop candidate workflow through the bound methods: the lazily opened store, listing,
// inspection, import, enabling with the review checks, delete and restore, the preference and
// the audit file.
#include "app/protocol_desktop.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/app.h"

namespace tw::app {
namespace {

namespace fs = std::filesystem;

class ProtocolDesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "desktop-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    base_ = root_ + "/brelmont";
    setenv("BRELMONT_CONFIG_DIR", base_.c_str(), 1);
    app_ = NewApp();
    app_->Startup();
  }
  void TearDown() override {
    app_.reset();
    unsetenv("BRELMONT_CONFIG_DIR");
    fs::remove_all(root_);
  }
  CallResult Call(std::string_view method, std::string_view args) {
    boost::json::array a = boost::json::parse(args).as_array();
    return app_->Call(method, a);
  }

  std::string root_, base_;
  std::unique_ptr<App> app_;
};

TEST_F(ProtocolDesktopTest, StoreOpensLazilyRetriesAfterFailureAndClosesAtShutdown) {
  EXPECT_FALSE(fs::exists(base_ + "/protocol-packages"));
  // A file where the store directory should be: the opening fails and nothing is kept.
  fs::create_directories(base_);
  std::ofstream(base_ + "/protocol-packages") << "x";
  auto failed = app_->protocolStore();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(app_->protocol().storePath(), "");

  fs::remove(base_ + "/protocol-packages");
  auto opened = app_->protocolStore();
  ASSERT_TRUE(opened.ok()) << opened.message();
  EXPECT_EQ(app_->protocol().storePath(), base_ + "/protocol-packages");
  auto again = app_->protocolStore();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->get(), opened->get());

  app_->Shutdown();
  auto closed = app_->protocolStore();
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.message(), "desktop protocol store is closed");
  // A holder of the old reference gets failures, not a dangling store.
  EXPECT_FALSE((*opened)->List("", 10).ok());
}

}  // namespace
}  // namespace tw::app
