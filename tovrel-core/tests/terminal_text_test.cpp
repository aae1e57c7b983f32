#include <gtest/gtest.h>

#include <string>

#include "tovrel-core/terminal_text.hpp"

namespace {

using tovrel::shown;

TEST(Shown, EveryCharacterThatCouldDriveTheTerminalBecomesVisible) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      // Printable text of any script stays, tab too.
      {"plain text, \u00e9, \u2014 and \U0001F9E0 stay", "plain text, \u00e9, \u2014 and \U0001F9E0 stay"},
      {"tab\tstays", "tab\tstays"},
      {"", ""},
      // C0: line ends by name, the rest by byte; DEL.
      {"line\nend\rreturn", "line\\nend\\rreturn"},
      {"\x1b]0;owned title\x07", "\\x1b]0;owned title\\x07"},
      {"\x1b[2J\x1b[H", "\\x1b[2J\\x1b[H"},
      {"secret\b\b\b\b\b\bpublic", "secret\\x08\\x08\\x08\\x08\\x08\\x08public"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"\x1f\x7f", "\\x1f\\x7f"},
      // C1 (U+0080..U+009F) in UTF-8; U+00A0 is no control.
      {"\xc2\x80 \xc2\x85 \xc2\x9b" "31m \xc2\x9f \xc2\xa0", "\\xc2\\x80 \\xc2\\x85 \\xc2\\x9b" "31m \\xc2\\x9f \xc2\xa0"},
      // The bidirectional overrides, embeddings and isolates; their neighbours stay.
      {"\u2029\u202a\u202b\u202c\u202d\u202e\u202f",
       "\u2029\\xe2\\x80\\xaa\\xe2\\x80\\xab\\xe2\\x80\\xac\\xe2\\x80\\xad\\xe2\\x80\\xae\u202f"},
      {"\u2065\u2066\u2067\u2068\u2069\u206a",
       "\u2065\\xe2\\x81\\xa6\\xe2\\x81\\xa7\\xe2\\x81\\xa8\\xe2\\x81\\xa9\u206a"},
      {"invoice_\u202egpj.exe", "invoice_\\xe2\\x80\\xaegpj.exe"},
      // Ill-formed UTF-8, byte by byte: a lone continuation byte, an overlong form, a surrogate,
      // bytes that never occur, and a sequence cut short before a character and at the end.
      {"a\x80z", "a\\x80z"},
      {"\xc0\xaf", "\\xc0\\xaf"},
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"\xfe\xff", "\\xfe\\xff"},
      {"\xe2\x80" "A\xe2\x80", "\\xe2\\x80" "A\\xe2\\x80"},
      // A C1 control spelt as an overlong form is no way around it.
      {"\xc0\x9b", "\\xc0\\x9b"},
  };
  for (const auto& c : cases) EXPECT_EQ(shown(c.in), c.out) << c.in;
}

}  // namespace
