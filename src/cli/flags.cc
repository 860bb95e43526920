/*
 * Parses tarnwick-mcp's arguments by hand in one pass, with -version as a boolean and -workspace
 * taking an inline or following value. The first non-flag word, or "--", ends the flags, and
 * everything after it becomes positional.
 */
#include "cli/flags.h"

namespace tw::cli {

std::string Usage() {
  return "Usage of tarnwick-mcp:\n"
         "  -version\n"
         "    \tprint MCP server version without opening the candidate store\n"
         "  -workspace string\n"
         "    \tdedicated protocol candidate directory (default: user config "
         "brelmont/protocol-packages)\n";
}

Result<Options> ParseFlags(const std::vector<std::string>& args) {
  Options o;
  size_t i = 0;
  for (; i < args.size(); i++) {
    const std::string& a = args[i];
    // A lone "-", or any word not starting with a dash, ends the flags and is kept as positional.
    if (a.size() < 2 || a[0] != '-') break;
    if (a == "--") {
      i++;
      break;
    }
    std::string name = a.substr(a[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') return Error("bad flag syntax: " + a);
    std::string value;
    bool hasValue = false;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    if (name == "h" || name == "help") return Error("flag: help requested");
    if (name == "version") {
      // A bare -version means true, and =0 or =false turns it off; any other value is a parse
      // error.
      if (!hasValue || value == "true" || value == "1" || value == "t" || value == "T" ||
          value == "TRUE" || value == "True") {
        o.version = true;
      } else if (value == "false" || value == "0" || value == "f" || value == "F" ||
                 value == "FALSE" || value == "False") {
        o.version = false;
      } else {
        return Error("invalid boolean value \"" + value + "\" for -version: parse error");
      }
    } else if (name == "workspace") {
      if (!hasValue) {
        // Without "=", the next argument is taken as the value even when it starts with a dash.
        if (i + 1 >= args.size()) return Error("flag needs an argument: -workspace");
        value = args[++i];
      }
      o.workspace = value;
    } else {
      return Error("flag provided but not defined: -" + name);
    }
  }
  o.positional.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return o;
}

}  // namespace tw::cli
