#include "config/envfile.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <iostream>

#include "config/paths.hpp"
#include "tovrel-core/fs.hpp"
#include "tovrel-core/json.hpp"
#include "tovrel-core/log.hpp"
#include "tovrel-core/text.hpp"

namespace tovrel {
namespace {

constexpr std::string_view kLogTarget = "tovreld::envfile";
constexpr std::string_view kPassphrasePrefix = "TOVREL_PASSPHRASE=";
constexpr std::string_view kPassphraseKey = "TOVREL_PASSPHRASE";

// Lines split at LF with the CR of a CRLF dropped; a final LF starts no further line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

std::string strip_matching_quotes(std::string value) {
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
    return value.substr(1, value.size() - 2);
  }
  return value;
}

// The key a line sets under the loader's rules, or nothing for blank, comment and
// malformed lines.
std::optional<std::string> line_key(std::string_view line) {
  std::string trimmed = unicode_trim(line);
  if (trimmed.empty() || trimmed.front() == '#') return std::nullopt;
  auto eq = trimmed.find('=');
  if (eq == std::string::npos) return std::nullopt;
  std::string key = unicode_trim(std::string_view(trimmed).substr(0, eq));
  if (key.empty()) return std::nullopt;
  return key;
}

std::string strip_all(std::string_view text, char quote) {
  while (!text.empty() && text.front() == quote) text.remove_prefix(1);
  while (!text.empty() && text.back() == quote) text.remove_suffix(1);
  return std::string(text);
}

}  // namespace

EnvFileContent parse_env_text(std::string_view text) {
  EnvFileContent content;
  std::size_t number = 0;
  for (std::string_view raw : split_lines(text)) {
    ++number;
    std::string line = unicode_trim(raw);
    if (line.empty() || line.front() == '#') continue;
    auto eq = line.find('=');
    std::string key = eq == std::string::npos ? std::string() : unicode_trim(std::string_view(line).substr(0, eq));
    if (key.empty() || line.find('\0') != std::string::npos) {
      content.malformed_lines.push_back(number);
      continue;
    }
    std::string value = strip_matching_quotes(unicode_trim(std::string_view(line).substr(eq + 1)));
    content.pairs.emplace_back(std::move(key), std::move(value));
  }
  return content;
}

namespace {

// True when `file` lies directly in `dir` (the same directory, links resolved).
bool lies_in(const std::filesystem::path& file, const std::filesystem::path& dir) {
  std::error_code ec;
  return std::filesystem::equivalent(file.parent_path().empty() ? "." : file.parent_path(), dir, ec);
}

// Why an env file could not be read: its directory was refused (the check's text), or the
// file itself (the system's reason, or invalid UTF-8).
struct EnvReadFailure {
  bool directory_refused = false;
  std::string text;
};

// The text of the env file `path`. `private_dir` is set when the file lies in ~/.tovrel, where
// it keeps the passphrase: whoever can change that directory can put lines in the file (which
// the daemon obeys) or read it, so the directory must pass fs::check_private_directory, and the
// file is read under the private-file rule without following a link. A file the user names
// elsewhere is theirs to link.
std::expected<std::string, EnvReadFailure> read_env_text(const std::filesystem::path& path,
                                                         const std::optional<std::filesystem::path>& private_dir) {
  if (private_dir) {
    if (auto checked = fs::check_private_directory(*private_dir); !checked) {
      return std::unexpected(EnvReadFailure{true, checked.error()});
    }
  }
  auto text = fs::read_file_ec(path, private_dir ? fs::Links::Refuse : fs::Links::Follow);
  if (!text) return std::unexpected(EnvReadFailure{false, text.error().message()});
  if (!json::is_valid_utf8(*text)) return std::unexpected(EnvReadFailure{false, "stream did not contain valid UTF-8"});
  return std::move(*text);
}

// ~/.tovrel (of home_dir()) when `path` lies directly in it.
std::optional<std::filesystem::path> user_dir_holding(const std::filesystem::path& path) {
  std::filesystem::path dir = user_dir(home_dir());
  if (!lies_in(path, dir)) return std::nullopt;
  return dir;
}

// Loads `path`; `private_dir` as read_env_text takes it.
std::expected<std::size_t, Error> load(const std::filesystem::path& path,
                                       const std::optional<std::filesystem::path>& private_dir) {
  auto text = read_env_text(path, private_dir);
  if (!text && text.error().directory_refused) {
    return std::unexpected(Error("cannot read env file " + path.string(), {text.error().text}));
  }
  if (!text) return std::unexpected(Error("cannot read env file " + path.string() + ": " + text.error().text));

  // The file holds the vault passphrase: say so when other users can read it.
  if (struct stat st{}; ::stat(path.c_str(), &st) == 0 && (st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    log::warn(kLogTarget, "env file can be read by other users; make it private with chmod 600",
              {{"path", path.string()}});
  }

  // Every line is parsed before anything is set.
  EnvFileContent content = parse_env_text(*text);
  for (std::size_t line : content.malformed_lines) {
    log::warn(kLogTarget, "malformed env-file line (skipped)", {{"line", std::to_string(line)}});
  }
  std::size_t applied = 0;
  for (const auto& [key, value] : content.pairs) {
    if (std::getenv(key.c_str()) != nullptr) continue;
    if (::setenv(key.c_str(), value.c_str(), 0) == 0) ++applied;
  }
  log::info(kLogTarget, "loaded env file", {{"path", path.string()}, {"applied", std::to_string(applied)}});
  return applied;
}

}  // namespace

std::expected<std::size_t, Error> load_env_file(const std::filesystem::path& path) {
  return load(path, user_dir_holding(path));
}

std::filesystem::path per_user_env_file(const std::filesystem::path& home) { return user_dir(home) / "env"; }

std::optional<std::expected<std::size_t, Error>> load_per_user_env_file(const std::filesystem::path& home) {
  const auto path = per_user_env_file(home);
  // lstat: a link in the file's place is refused by the load, not passed over as no file.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return load(path, user_dir(home));
}

std::expected<std::filesystem::path, std::string> save_passphrase_env_in(const std::filesystem::path& home,
                                                                         std::string_view passphrase) {
  auto dir = private_user_dir(home);
  if (!dir) return std::unexpected("cannot create " + dir.error());
  const auto path = *dir / "env";
  const std::string new_line = std::string(kPassphrasePrefix) + std::string(passphrase);

  std::string old;
  if (auto text = fs::read_file_ec(path, fs::Links::Refuse)) {
    old = std::move(*text);
  } else if (text.error() != std::errc::no_such_file_or_directory) {
    // Rewriting a file we cannot read would drop the lines it holds.
    return std::unexpected("cannot write " + path.string() + ": " + text.error().message());
  }

  // Keep every other line byte for byte; the first line that sets the passphrase takes the
  // new one and later ones go, since the loader would take the first.
  std::string out;
  bool replaced = false;
  std::size_t start = 0;
  while (start < old.size()) {
    std::size_t end = old.find('\n', start);
    std::size_t next = end == std::string::npos ? old.size() : end + 1;
    std::string_view with_end = std::string_view(old).substr(start, next - start);
    std::string_view line = with_end;
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line_key(line) == kPassphraseKey) {
      if (!replaced) {
        out += new_line;
        out += with_end.substr(line.size());  // the line's own ending
        if (end == std::string::npos) out += '\n';
        replaced = true;
      }
    } else {
      out += with_end;
      if (end == std::string::npos) out += '\n';
    }
    start = next;
  }
  if (!replaced) {
    out += new_line;
    out += '\n';
  }

  if (auto written = fs::write_file_atomic_ec(path, out, 0600, fs::Links::Refuse); !written) {
    return std::unexpected("cannot write " + path.string() + ": " + written.error().message());
  }
  return path;
}

std::expected<std::filesystem::path, std::string> save_passphrase_env(std::string_view passphrase) {
  return save_passphrase_env_in(home_dir(), passphrase);
}

std::expected<void, Error> show_passphrase(const std::optional<std::filesystem::path>& given, std::ostream& out,
                                           std::ostream& err) {
  const auto path = given ? *given : per_user_env_file(home_dir());
  auto text = read_env_text(path, user_dir_holding(path));
  if (!text) return std::unexpected(Error("reading env file " + path.string(), {text.error().text}));

  std::optional<std::string> value;
  for (std::string_view line : split_lines(*text)) {
    if (!line.starts_with(kPassphrasePrefix)) continue;
    value = strip_all(strip_all(unicode_trim(line.substr(kPassphrasePrefix.size())), '"'), '\'');
    break;
  }
  if (!value || value->empty()) {
    return std::unexpected(Error("no TOVREL_PASSPHRASE= line in " + path.string()));
  }
  out << "Vault passphrase from " << path.string() << ":\n" << *value << "\n";
  out.flush();
  err << "Treat this as a secret: save it, never share it, never commit it.\n";
  err.flush();
  return {};
}

std::expected<void, Error> show_passphrase(const std::optional<std::filesystem::path>& path) {
  return show_passphrase(path, std::cout, std::cerr);
}

}  // namespace tovrel
