/*
 * Supplies the default for transports that have no resolved configuration to report.
 */
#include "core/transport.h"

#include "core/config.h"

namespace tw::core {

std::optional<Config> Transport::ResolvedConfig() const { return std::nullopt; }

}  // namespace tw::core
