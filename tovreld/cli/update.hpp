#pragma once
// `tovrel update-check`: compares this program's version with the one the version document
// announces. It never downloads or installs anything.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "cli/cli.hpp"
#include "tovrel-core/error.hpp"

namespace tovrel {

struct VersionInfo {
  std::string product;
  std::string version;
  std::optional<std::string> changelog_url;
  std::optional<std::string> install_url;
  bool operator==(const VersionInfo&) const = default;
};

// The document as an object (members by name, others ignored) or an array of the four values
// in that order. A member given twice, a missing product or version, a value of another type
// or anything after the document is an error (the parser's description).
std::expected<VersionInfo, std::string> parse_version_info(std::string_view text);

// The verdict printed for `info` against the running version, or the error of a document that
// names another product or an unreadable version.
std::expected<std::string, Error> update_verdict(const VersionInfo& info, std::string_view running);

// True for an https URL whose characters are all safe to show inside a shell command line.
bool is_safe_install_url(std::string_view url);

boost::asio::awaitable<std::expected<void, Error>> run_update_check(cmd::UpdateCheck options);

}  // namespace tovrel
