#include "util/escape.hpp"

#include <fmt/format.h>

namespace tavrine::util {

std::string escape_text(std::string_view text, const EscapeRules& rules) {
  std::string out;
  out.reserve(text.size() + (rules.quoted ? 2 : 0));
  if (rules.quoted) out += '"';
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (rules.quoted && ch == '"') {
      out += "\\\"";
    } else if (rules.backslash && ch == '\\') {
      out += "\\\\";
    } else if (c >= 0x20 && c != 0x7f) {
      out += ch;
    } else if (rules.named_blanks && ch == '\n') {
      out += "\\n";
    } else if (rules.named_blanks && ch == '\r') {
      out += "\\r";
    } else if (rules.named_blanks && ch == '\t') {
      out += "\\t";
    } else if (rules.named_nul && ch == '\0') {
      out += "\\0";
    } else if (rules.braced_code) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  }
  if (rules.quoted) out += '"';
  return out;
}

}  // namespace tavrine::util
