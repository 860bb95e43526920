#include "app/protocol_desktop.h"

#include <utility>

#include "core/manager.h"

namespace tw::app {

protocolDesktop::protocolDesktop(core::Manager& manager, ProtocolDesktopHooks hooks)
    : manager_(manager), hooks_(std::move(hooks)) {}

protocolDesktop::~protocolDesktop() { closeProtocolStore(); }

store::Result<protocolDesktop::StoreRef> protocolDesktop::protocolStore() {
  std::lock_guard<std::mutex> lk(mu_);
  if (closed_) return tw::Error("desktop protocol store is closed");
  if (store_) return store_;
  Result<std::string> base = hooks_.baseDir();
  if (!base.ok()) return base.error();
  std::string path = *base + "/protocol-packages";
  auto opened = store::Store::New(path);
  if (!opened.ok()) return opened.failure();
  store_ = StoreRef(std::move(*opened));
  path_ = std::move(path);
  return store_;
}

void protocolDesktop::closeProtocolStore() {
  std::lock_guard<std::mutex> lk(mu_);
  closed_ = true;
  if (store_) (void)store_->Close();
  store_.reset();
}

std::string protocolDesktop::storePath() const {
  std::lock_guard<std::mutex> lk(mu_);
  return path_;
}

}  // namespace tw::app
