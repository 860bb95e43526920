// The candidate-store operations the tool server uses. The real store satisfies it through
// StoreAdapter; tests put a fake in its place.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/cancel.h"
#include "store/store.h"

namespace tw::mcp {

class CandidateStore {
 public:
  virtual ~CandidateStore() = default;
  virtual store::Result<store::Candidate> Stage(const CancelToken& token, std::string_view pkgJSON,
                                                std::string_view fixturesJSON) = 0;
  virtual store::Result<store::Page> List(std::string_view cursor, int64_t limit) = 0;
  virtual store::Result<store::Candidate> Inspect(std::string_view id) = 0;
  virtual store::Result<std::string> ReadPackage(std::string_view packageHash) = 0;
};

// Serves the operations from an open store, which must outlive the adapter.
class StoreAdapter : public CandidateStore {
 public:
  explicit StoreAdapter(const store::Store& s) : s_(s) {}
  store::Result<store::Candidate> Stage(const CancelToken& token, std::string_view pkgJSON,
                                        std::string_view fixturesJSON) override {
    return s_.Stage(token, pkgJSON, fixturesJSON);
  }
  store::Result<store::Page> List(std::string_view cursor, int64_t limit) override {
    return s_.List(cursor, limit);
  }
  store::Result<store::Candidate> Inspect(std::string_view id) override { return s_.Inspect(id); }
  store::Result<std::string> ReadPackage(std::string_view packageHash) override {
    return s_.ReadPackage(packageHash);
  }

 private:
  const store::Store& s_;
};

}  // namespace tw::mcp
