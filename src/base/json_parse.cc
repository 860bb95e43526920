/*
 * Parses JSON text by running Boost.JSON's basic_parser with ExactHandler, which passes structure
 * events to a value_stack but converts floating-point literals itself through JsonNumberToDouble.
 * ParseJson feeds the whole text in one write_some call, then releases the built value from the
 * handler's stack. JsonNumberMagnitude only tells JsonNumberToDouble whether an out-of-range
 * literal became zero or infinity.
 */
#include "base/json_parse.h"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>

namespace tw {
namespace {

using boost::json::string_view;
using boost::system::error_code;

// The handler of boost::json::parser (detail::handler) with the numbers taken from their text.
class ExactHandler {
 public:
  // basic_parser reads these limits from its handler; they cap sizes at what the built containers
  // can hold.
  static constexpr std::size_t max_object_size = boost::json::object::max_size();
  static constexpr std::size_t max_array_size = boost::json::array::max_size();
  static constexpr std::size_t max_key_size = boost::json::string::max_size();
  static constexpr std::size_t max_string_size = boost::json::string::max_size();

  template <class... Args>
  explicit ExactHandler(Args&&... args) : st(std::forward<Args>(args)...) {}

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_object_begin(error_code&) { return true; }
  // push_object builds the object from the n key/value pairs on top of the stack.
  bool on_object_end(std::size_t n, error_code&) {
    st.push_object(n);
    return true;
  }
  bool on_array_begin(error_code&) { return true; }
  bool on_array_end(std::size_t n, error_code&) {
    st.push_array(n);
    return true;
  }
  bool on_key_part(string_view s, std::size_t, error_code&) {
    st.push_chars(s);
    return true;
  }
  bool on_key(string_view s, std::size_t, error_code&) {
    st.push_key(s);
    return true;
  }
  bool on_string_part(string_view s, std::size_t, error_code&) {
    st.push_chars(s);
    return true;
  }
  bool on_string(string_view s, std::size_t, error_code&) {
    st.push_string(s);
    return true;
  }
  bool on_number_part(string_view s, error_code&) {
    number_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, string_view s, error_code&) {
    std::string_view text = Text(s);
    // Only the literal "-0" arrives as 0 with a leading minus, since JSON forbids other leading
    // zeros; the double -0.0 keeps the sign that an int64 cannot.
    if (i == 0 && text.size() > 1 && text[0] == '-')
      st.push_double(-0.0);  // "-0"
    else
      st.push_int64(i);  // integers that fit are exact in Boost.JSON
    // Clearing keeps this literal's parts out of the next number.
    number_.clear();
    return true;
  }
  bool on_uint64(std::uint64_t u, string_view, error_code&) {
    st.push_uint64(u);
    number_.clear();
    return true;
  }
  bool on_double(double d, string_view s, error_code&) {
    double v = d;
    if (!JsonNumberToDouble(Text(s), &v)) v = d;  // unreachable: Boost accepted the literal
    st.push_double(v);
    number_.clear();
    return true;
  }
  bool on_bool(bool b, error_code&) {
    st.push_bool(b);
    return true;
  }
  bool on_null(error_code&) {
    st.push_null();
    return true;
  }
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }

  boost::json::value_stack st;

 private:
  // The whole literal: the parts handed over before (only when input arrives in pieces, which
  // ParseJson never does) and the last one.
  std::string_view Text(string_view last) {
    if (number_.empty()) return {last.data(), last.size()};
    number_.append(last.data(), last.size());
    return number_;
  }

  std::string number_;
};

}  // namespace

// Decimal exponent of the leading digit of a number literal: negative below 1.
int64_t JsonNumberMagnitude(std::string_view s) {
  // Integer digits are counted from the first nonzero one; when the integer part is zero, the
  // leading zeros after the point are counted instead, and then the exponent is added. Example
  // "0.00123e2": no integer digits, two leading fraction zeros and exponent 2 give -2-1+2 = -1,
  // the exponent of 0.123.
  size_t i = 0;
  if (i < s.size() && s[i] == '-') i++;
  int64_t int_digits = 0, leading_frac_zeros = 0;
  bool nonzero = false;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++) {
    if (s[i] != '0') nonzero = true;
    if (nonzero) int_digits++;
  }
  if (i < s.size() && s[i] == '.') {
    for (i++; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++) {
      if (!nonzero && s[i] == '0')
        leading_frac_zeros++;
      else
        nonzero = true;
    }
  }
  int64_t exp = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    i++;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++) {
      // Digits past this bound are read but not added, so a huge exponent saturates instead of
      // overflowing int64.
      if (exp < 100000) exp = exp * 10 + (s[i] - '0');
    }
    if (neg) exp = -exp;
  }
  return (int_digits > 0 ? int_digits - 1 : -leading_frac_zeros - 1) + exp;
}

bool JsonNumberToDouble(std::string_view text, double* out) {
  if (text.empty()) return false;
  const char* end = text.data() + text.size();
  double v = 0;
  auto r = std::from_chars(text.data(), end, v);
  if (r.ptr != end) return false;
  if (r.ec == std::errc::result_out_of_range) {
    bool neg = text[0] == '-';
    // On result_out_of_range the literal's magnitude decides the result: "1e-400" gives -400 and
    // reads as 0, and "-1e400" gives 400 and reads as minus infinity.
    v = JsonNumberMagnitude(text) < 0 ? 0.0 : HUGE_VAL;
    if (neg) v = -v;
  } else if (r.ec != std::errc()) {
    return false;
  }
  *out = v;
  return true;
}

boost::json::value ParseJson(std::string_view text, boost::system::error_code& ec) {
  unsigned char temp[BOOST_JSON_STACK_BUFFER_SIZE];
  boost::json::basic_parser<ExactHandler> p(boost::json::parse_options(),
                                            boost::json::storage_ptr(), temp, sizeof temp);
  // The value_stack must be reset before anything is pushed; the default storage_ptr selects the
  // default memory resource.
  p.handler().st.reset(boost::json::storage_ptr());
  // more=false marks this as the whole input, so an unfinished document fails here.
  size_t n = p.write_some(false, text.data(), text.size(), ec);
  // write_some stops after one value and its trailing whitespace. "[1]x" gives n = 3 of 4, which
  // is reported as extra_data, and fail() puts the parser in the failed state.
  if (!ec && n < text.size()) {
    ec = boost::json::error::extra_data;
    p.fail(ec);
  }
  if (ec) return nullptr;
  return p.handler().st.release();
}

}  // namespace tw
