// Rule groups of Compile, each returning the message of the first rule broken (empty when all
// hold). They read the framing and sequence already resolved into the Compiled under
// construction.
#pragma once

#include <string>
#include <vector>

#include "protocol/compiled.h"

namespace tw::protocol::compile_rules {

// Names: non-empty, without NUL, at most max bytes.
bool ValidName(std::string_view s, size_t max);

// The message field rules for one command (args non-null) or response (args null); fills plan.
std::string CheckFields(const Compiled& c, const std::vector<Field>& fields, int64_t size,
                        const std::vector<Argument>* args, RulePlan* plan);

// Whether no frame can match both rules.
bool Disjoint(const Compiled& c, const RulePlan& a, const RulePlan& b);

// Lifecycle and observer rules; on success they fill the transition tables of c.
std::string CheckLifecycle(Compiled& c);
std::string CheckObserver(Compiled& c);

}  // namespace tw::protocol::compile_rules
