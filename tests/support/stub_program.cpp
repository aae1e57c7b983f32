/*
 * Writes a shell script that logs its arguments, and parses that log back into one vector per
 * call. Both functions depend on the same format: a NUL after each argument, a line feed after
 * each call.
 */
#include "support/stub_program.hpp"

#include <fstream>
#include <iterator>
#include <string_view>

namespace tovrel::test {

void write_recording_program(const std::filesystem::path& program, const std::filesystem::path& calls_file) {
  // Each argument ends with a NUL (which no argument can hold) and each call with a line feed.
  std::ofstream out(program, std::ios::binary | std::ios::trunc);
  // The call is recorded before the failure check, so a call told to fail is listed too. The path
  // sits inside single quotes in the script, so it must not contain one.
  out << "#!/bin/sh\n"
         "{ for a in \"$@\"; do printf '%s\\0' \"$a\"; done; printf '\\n'; } >> '"
      << calls_file.string()
      << "'\n"
         "for a in \"$@\"; do\n"
         "  if [ -n \"$STUB_FAIL_ON\" ] && [ \"$a\" = \"$STUB_FAIL_ON\" ]; then\n"
         "    printf '%s\\n' \"$STUB_FAIL_MESSAGE\" >&2; exit 1\n"
         "  fi\n"
         "done\n"
         "exit 0\n";
  // Closed first so the text is flushed and the script is not run while open for writing, which
  // Linux refuses.
  out.close();
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
}

std::vector<std::vector<std::string>> recorded_calls(const std::filesystem::path& calls_file) {
  std::ifstream in(calls_file, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::vector<std::string>> calls;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::vector<std::string> args;
    std::string_view line(text.data() + start, end - start);
    // "a", NUL, "b", NUL gives two arguments; an empty line is a call without arguments and gives
    // an empty vector.
    while (!line.empty()) {
      const std::size_t nul = line.find('\0');
      args.emplace_back(line.substr(0, nul));
      if (nul == std::string_view::npos) break;
      line.remove_prefix(nul + 1);
    }
    calls.push_back(std::move(args));
    start = end + 1;
  }
  return calls;
}

}  // namespace tovrel::test
