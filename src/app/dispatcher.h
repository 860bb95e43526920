// Bound-method dispatch shared by both shells: a method name and its positional JSON
// arguments in, the JSON result or an error text out.
#pragma once

#include <boost/json/array.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace tw::app {

struct CallResult {
  bool ok = true;
  std::string json = "null";  // the result as JSON text ("null" when the method returns none)
  std::string error;          // the error text when !ok
};

class Dispatcher {
 public:
  virtual ~Dispatcher() = default;
  virtual std::vector<std::string> Methods() const = 0;
  // Unknown methods give "unknown method <name>"; wrong argument counts and undecodable
  // arguments give an error too. Never throws.
  virtual CallResult Call(std::string_view method, const boost::json::array& args) = 0;
};

}  // namespace tw::app
