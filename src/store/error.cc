/*
 * Builds the store's coded errors and reads errno and message text back out of a Failure,
 * whichever alternative it holds.
 */
#include "store/error.h"

#include <cerrno>

namespace tw::store {

Error failure(std::string_view code, std::string_view message) {
  return Error{std::string(code), std::string(message), {}};
}

int Failure::SysErrno() const {
  const auto* o = std::get_if<Other>(&v_);
  return o ? o->sys_errno : 0;
}

// Store errors always report errno 0, so only a passed-through file-system failure can count as
// not found.
bool Failure::NotFound() const { return SysErrno() == ENOENT; }

std::string Failure::message() const {
  if (const Error* e = StoreError()) return e->Text();
  return std::get<Other>(v_).error.message();
}

}  // namespace tw::store
