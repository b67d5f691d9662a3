#pragma once
// Text from outside as log lines and error texts show it: a line feed or a
// terminal escape in it can neither forge nor hide a line. Each form below is
// what some line has always printed, so none of them may change.
#include <string>
#include <string_view>

namespace tavrine::util {

// How control characters (below 0x20, and 0x7f) are written; every other
// byte, UTF-8 included, stays as it is.
struct EscapeRules {
  bool quoted = false;        // in double quotes, with a quote inside written \"
  bool backslash = false;     // a backslash doubled
  bool named_blanks = false;  // \n \r \t by name
  bool named_nul = false;     // NUL as \0
  bool braced_code = false;   // the others as \u{h} (lower-case hex, no leading zeros); else \xHH
};

std::string escape_text(std::string_view text, const EscapeRules& rules);

// A log record: \n \r \t, others \xHH, backslashes as they are.
inline constexpr EscapeRules kLogRecordEscapes{.named_blanks = true};
// A value shown in its debug form: "…" with \" \\ \n \r \t \0, others \u{h}.
inline constexpr EscapeRules kDebugEscapes{
    .quoted = true, .backslash = true, .named_blanks = true, .named_nul = true, .braced_code = true};
// A path in quotes: the debug form, but NUL as \u{0}.
inline constexpr EscapeRules kQuotedPathEscapes{.quoted = true, .backslash = true, .named_blanks = true, .braced_code = true};
// An identifier or URL from the cloud within a line: every control as \xHH, backslashes doubled.
inline constexpr EscapeRules kHexEscapes{.backslash = true};

}  // namespace tavrine::util
