// The store's failures: its own coded errors and the failures it passes through unchanged.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "base/json_fields.h"
#include "base/result.h"
#include "protocol/diagnostic.h"

namespace tw::store {

// Error codes of the store.
inline constexpr char kUnsafePath[] = "UNSAFE_PATH";
inline constexpr char kUnsafePermissions[] = "UNSAFE_PERMISSIONS";
inline constexpr char kLimitExceeded[] = "LIMIT_EXCEEDED";
inline constexpr char kCorruptArtifact[] = "CORRUPT_ARTIFACT";
inline constexpr char kStoreBusy[] = "STORE_BUSY";
inline constexpr char kInvalidPackage[] = "INVALID_PACKAGE";
inline constexpr char kInvalidFixtures[] = "INVALID_FIXTURES";
inline constexpr char kMissingOracle[] = "MISSING_ORACLE";
inline constexpr char kMissingExpectations[] = "MISSING_EXPECTATIONS";
inline constexpr char kTestFailed[] = "TEST_FAILED";
inline constexpr char kCandidateDeleted[] = "CANDIDATE_DELETED";
inline constexpr char kCandidateNotDeleted[] = "CANDIDATE_NOT_DELETED";
inline constexpr char kBadID[] = "BAD_ID";
inline constexpr char kBadCursor[] = "BAD_CURSOR";
inline constexpr char kBadLimit[] = "BAD_LIMIT";
inline constexpr char kStaleReview[] = "STALE_REVIEW";

// A failure the store itself detected. Its text form is code, ": " and message.
struct Error {
  std::string Code;
  std::string Message;
  // Engine diagnostics for INVALID_PACKAGE, INVALID_FIXTURES and TEST_FAILED.
  std::vector<protocol::Diagnostic> Diagnostics;

  std::string Text() const { return Code + ": " + Message; }
  bool operator==(const Error&) const = default;
};
constexpr auto JsonFields(const Error*) {
  return std::make_tuple(tw::Field("code", &Error::Code), tw::Field("message", &Error::Message),
                         tw::Field("diagnostics", &Error::Diagnostics, kOmitEmpty));
}

// Makes a store error; every store error is made here.
Error failure(std::string_view code, std::string_view message);

// Whatever a store operation failed with: either the store's own Error, or another failure
// passed through unchanged (a file-system error with its errno, the token's cancellation,
// a package that is not JSON). Callers test the kind, never the text.
class Failure {
 public:
  Failure(Error e) : v_(std::move(e)) {}  // NOLINT: implicit on purpose
  Failure(tw::Error e, int sys_errno = 0) : v_(Other{std::move(e), sys_errno}) {}  // NOLINT

  // The store's own error, or null for a passed-through failure.
  const Error* StoreError() const { return std::get_if<Error>(&v_); }
  bool IsStore() const { return StoreError() != nullptr; }
  // True when the code is the store's code (false for passed-through failures).
  bool Is(std::string_view code) const {
    const Error* e = StoreError();
    return e != nullptr && e->Code == code;
  }
  // errno of a file-system failure; 0 otherwise.
  int SysErrno() const;
  // A missing file: the platform's not-found error (for a candidate, its marker is missing).
  bool NotFound() const;
  // The text form: "CODE: message" for store errors, the passed-through text otherwise.
  std::string message() const;
  tw::Error AsError() const { return tw::Error(message()); }

 private:
  struct Other {
    tw::Error error;
    int sys_errno = 0;
  };
  std::variant<Error, Other> v_;
};

// A value or a Failure.
template <class T>
using Result = tw::Result<T, Failure>;

}  // namespace tw::store
