/*
 * Builds errors as a message over a list of causes, newest first, and prints the whole chain as
 * text. Adding context leaves the original error untouched and returns a new one whose first cause
 * is the old message, so each layer adds one entry.
 */
#include "tovrel-core/error.hpp"

#include <cstdio>

namespace tovrel {

namespace {

// Appends `text`, starting its first line with `first` and every following line (empty
// ones included) with `rest`.
void append_indented(std::string& out, std::string_view text, std::string_view first, std::string_view rest) {
  out.append(first);
  std::size_t start = 0;
  while (true) {
    const std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      out.append(text.substr(start));
      return;
    }
    out.append(text.substr(start, nl - start));
    out.push_back('\n');
    out.append(rest);
    start = nl + 1;
  }
}

}  // namespace

Error Error::context(std::string context) const {
  std::vector<std::string> causes;
  causes.reserve(causes_.size() + 1);
  causes.push_back(message_);
  causes.insert(causes.end(), causes_.begin(), causes_.end());
  return Error(std::move(context), std::move(causes));
}

std::string Error::report() const {
  std::string out = "Error: ";
  out.append(message_);
  if (!causes_.empty()) {
    out.append("\n\nCaused by:");
    if (causes_.size() == 1) {
      out.push_back('\n');
      append_indented(out, causes_.front(), "    ", "    ");
    } else {
      for (std::size_t i = 0; i < causes_.size(); ++i) {
        char number[32];
        // Numbering starts at 0, and the prefix is seven columns wide for indexes up to 99999, the
        // same as the blank one, so further lines of a cause align under its first.
        std::snprintf(number, sizeof number, "%5zu: ", i);
        out.push_back('\n');
        append_indented(out, causes_[i], number, "       ");
      }
    }
  }
  out.push_back('\n');
  return out;
}

}  // namespace tovrel
