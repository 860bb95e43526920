// The offline protocol-development tool server: six tools, the development resources and the
// authoring prompt, built once for either deployment (stdio or the desktop's loopback HTTP).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/cancel.h"
#include "mcp/candidate_store.h"
#include "mcp/gate.h"
#include "mcp/server.h"

namespace tw::mcp {

inline constexpr char kServerName[] = "tarnwick-mcp";
inline constexpr char kServerVersion[] = "0.1.1";
inline constexpr char kResourcePrefix[] = "tarnwick://development/";
inline constexpr char kContractURI[] = "tarnwick://development/contract";
inline constexpr size_t kMaxToolOutputBytes = 4194304;
inline constexpr int kGateSlots = 2;

// The stdio variant: a service token that never fires and a gate of its own. store may be
// null; the store tools then answer STORE_UNAVAILABLE.
std::unique_ptr<Server> NewServer(std::shared_ptr<CandidateStore> store);
// The HTTP variant. No service token means one that never fires; no gate means a new one.
std::unique_ptr<Server> NewHTTPServer(std::shared_ptr<CandidateStore> store,
                                      std::optional<CancelToken> service,
                                      std::shared_ptr<Gate> gate);

// The development resources by key (contract, schema, fixture-schema, capabilities and the
// example packages and fixtures); http selects the contract's limits header.
struct DevelopmentResource {
  std::string key;
  std::string mimeType;
  std::string text;
};
const std::vector<DevelopmentResource>& DevelopmentResources(bool http);

}  // namespace tw::mcp
