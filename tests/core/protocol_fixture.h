// Shared set-up for the live protocol tests: the example packages, a serial-kind link whose
// writes the test can hold, and a manager with helpers to connect, enable and build requests.
#pragma once

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/manager.h"
#include "core/protocol_types.h"
#include "protocol/compile.h"

namespace tw::core::testing {

using namespace std::chrono_literals;

inline std::string ExampleText(const std::string& name) {
  std::ifstream in(std::string(TW_SOURCE_DIR) + "/examples/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::shared_ptr<const protocol::Compiled> CompileText(const std::string& text,
                                                             const std::string& name) {
  protocol::CompileResult r = protocol::Compile(text);
  EXPECT_TRUE(r.compiled) << name;
  return r.compiled;
}

inline std::shared_ptr<const protocol::Compiled> ExamplePackage(const std::string& name) {
  return CompileText(ExampleText(name), name);
}

// The example with every command's "timeoutMS" set to `timeout`. The simulated devices answer
// 5 ms after a write, but on a loaded machine their delivery thread may run much later than
// the example's 100 ms deadline; tests that expect each reply to complete its request use this.
inline std::shared_ptr<const protocol::Compiled> PatientPackage(const std::string& name,
                                                                int64_t timeout = 10000) {
  boost::json::value doc = boost::json::parse(ExampleText(name));
  size_t changed = 0;
  for (boost::json::value& c : doc.at("commands").as_array()) {
    c.as_object()["timeoutMS"] = timeout;
    changed++;
  }
  EXPECT_GT(changed, 0u) << name;
  return CompileText(boost::json::serialize(doc), name);
}

// Polls with a generous bound: threads may be slow to run on a loaded machine.
template <class F>
bool Eventually(F f, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return f();
}

// A link that accepts every byte and answers nothing; while held, a write waits inside the
// transport until released (or the link is closed).
struct GateLink : Transport {
  std::mutex mu;
  std::condition_variable cv;
  bool hold = false;
  bool inWrite = false;
  bool closed = false;
  std::vector<std::string> written;

  WriteOutcome Write(std::string_view bytes) override {
    std::unique_lock<std::mutex> lk(mu);
    written.emplace_back(bytes);
    inWrite = true;
    cv.notify_all();
    cv.wait(lk, [&] { return !hold || closed; });
    inWrite = false;
    return {static_cast<int64_t>(bytes.size()), {}};
  }
  Status Close() override {
    std::lock_guard<std::mutex> lk(mu);
    closed = true;
    cv.notify_all();
    return {};
  }
  void setHold(bool h) {
    std::lock_guard<std::mutex> lk(mu);
    hold = h;
    cv.notify_all();
  }
  bool waitInWrite() {
    std::unique_lock<std::mutex> lk(mu);
    return cv.wait_for(lk, 10s, [&] { return inWrite; });
  }
  size_t count() {
    std::lock_guard<std::mutex> lk(mu);
    return written.size();
  }
};

class ProtocolTest : public ::testing::Test {
 protected:
  std::shared_ptr<GateLink> link = std::make_shared<GateLink>();
  std::shared_ptr<const protocol::Compiled> binary = ExamplePackage("binary.json");
  std::shared_ptr<const protocol::Compiled> patientBinary = PatientPackage("binary.json");
  const std::string candidate = std::string(64, 'c');
  Manager m{factory()};

  TransportFactory factory() {
    TransportFactory f = DefaultTransports();
    f.serial = [l = link](const Config&) -> tw::Result<std::unique_ptr<Transport>> {
      struct Shared : Transport {
        std::shared_ptr<GateLink> link;
        WriteOutcome Write(std::string_view b) override { return link->Write(b); }
        Status Close() override { return link->Close(); }
      };
      auto t = std::make_unique<Shared>();
      t->link = l;
      return std::unique_ptr<Transport>(std::move(t));
    };
    return f;
  }

  // A connected session of the kind ("serial" is the gate link).
  std::string open(const std::string& kind, const std::string& legacy = "") {
    Config c;
    c.Kind = kind;
    c.Port = "/dev/null";
    c.Protocol = legacy;
    auto id = m.CreateSession(c);
    EXPECT_TRUE(id.ok()) << id.message();
    Status st = m.Connect(*id);
    EXPECT_TRUE(st.ok()) << st.message();
    return *id;
  }
  uint64_t generation(const std::string& id) {
    auto snap = m.SessionSnapshot(id);
    return snap.ok() ? snap->Generation : 0;
  }
  core::ProtocolState enable(const std::string& id) { return enable(id, binary); }
  core::ProtocolState enable(const std::string& id,
                             const std::shared_ptr<const protocol::Compiled>& package) {
    auto st = m.EnableProtocol(id, candidate, package, generation(id));
    EXPECT_TRUE(st.ok()) << st.message();
    return st.ok() ? *st : core::ProtocolState{};
  }
  core::ProtocolState state(const std::string& id) {
    auto st = m.ProtocolState(id);
    EXPECT_TRUE(st.ok()) << st.message();
    return st.ok() ? *st : core::ProtocolState{};
  }
  ProtocolCommandRequest request(const core::ProtocolState& st, const std::string& format = "hex") {
    ProtocolCommandRequest r;
    r.SessionID = st.SessionID;
    r.Generation = st.Generation;
    r.PackageHash = st.PackageHash;
    r.InstanceID = st.InstanceID;
    r.Command = "TEMP";
    r.SeqMode = "auto";
    r.Format = format;
    return r;
  }
  // Previews and returns the request carrying the new token.
  ProtocolCommandRequest previewed(ProtocolCommandRequest r,
                                   ProtocolCommandPreview* out = nullptr) {
    auto p = m.PreviewProtocolCommand(r);
    EXPECT_TRUE(p.ok()) << p.message();
    if (p.ok()) {
      r.PreviewToken = p->PreviewToken;
      if (out) *out = *p;
    }
    return r;
  }
  std::vector<Record> txRecords(const std::string& id) {
    std::vector<Record> out;
    auto snap = m.SessionSnapshot(id);
    if (!snap.ok()) return out;
    for (const auto& r : snap->Records)
      if (r.Direction == "tx") out.push_back(r);
    return out;
  }
  core::ProtocolLoopState loopState(const std::string& id) {
    auto st = m.ProtocolLoopState(id);
    EXPECT_TRUE(st.ok()) << st.message();
    return st.ok() ? *st : core::ProtocolLoopState{};
  }
  bool hasDiagnostic(const protocol::Report& r, const std::string& code, const std::string& msg) {
    for (const auto& d : r.diagnostics)
      if (d.code == code && d.message == msg) return true;
    return false;
  }
};

}  // namespace tw::core::testing
