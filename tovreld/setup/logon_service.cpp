/*
 * Builds a systemd user unit for the daemon, writes it and has systemctl enable and start it.
 * register_logon_task drives the work: it finds the daemon, makes the paths absolute and builds
 * the whole unit text before it touches the disk. Command-line words and plain file path values
 * are escaped by separate helpers, since systemd reads them by different rules. The env file must
 * be in place before the service starts, because the unit names it. A failed step comes back as
 * text for the user, and what earlier steps wrote stays.
 */
#include "setup/logon_service.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "config/envfile.hpp"
#include "config/paths.hpp"
#include "setup/json_file.hpp"
#include "setup/locations.hpp"
#include "setup/programs.hpp"
#include "tovrel-core/endpoints.hpp"
#include "tovrel-core/fs.hpp"
#include "tovrel-core/json.hpp"
#include "tovrel-core/text.hpp"

namespace tovrel {
namespace {

constexpr std::string_view kDaemonNotFound = "tovreld not found next to tovrel or in ~/.local/bin";
constexpr std::string_view kBind = endpoints::kDefaultBind;

// "%" and "$" count as plain because doubling them is enough; they do not force the word into
// quotes.
bool plain_unit_char(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '/': case '.': case '_': case '+': case '-': case ',': case ':': case '@': case '=': case '%': case '$':
      return true;
    default:
      return false;
  }
}

// A unit's file path value: specifiers expanded, no quoting or escapes.
std::string unit_path_value(const std::filesystem::path& path) {
  std::string out;
  for (const char c : path.string()) {
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

// Failure has two layers: the program could not be run, or it ran and exited without success. In
// the second case the message repeats the arguments, as in "systemctl --user daemon-reload failed:
// ...", followed by its standard error.
std::expected<void, std::string> run_systemctl(const std::filesystem::path& systemctl,
                                               const std::vector<std::string>& args) {
  auto run = run_captured(systemctl, args);
  if (!run) return std::unexpected("cannot run systemctl: " + run.error().message());
  if (!run->exit.success()) {
    std::string verb = "systemctl";
    for (const auto& a : args) verb += " " + a;
    return std::unexpected(verb + " failed: " + unicode_trim(json::utf8_lossy(run->err)));
  }
  return {};
}

}  // namespace

std::expected<std::filesystem::path, std::string> find_daemon_executable() {
  const std::filesystem::path home = home_dir();
  // This directory is the fallback when the running program's own path is unknown. Both checks
  // below then look at the same file.
  std::filesystem::path dir = home / ".local/bin";
  if (auto self = self_executable_path(); self && self->has_parent_path()) dir = self->parent_path();
  if (regular_file_exists(dir / "tovreld")) return dir / "tovreld";
  if (regular_file_exists(home / ".local/bin" / "tovreld")) return home / ".local/bin" / "tovreld";
  return std::unexpected(std::string(kDaemonNotFound));
}

std::string systemd_argument(std::string_view argument) {
  // An empty argument starts as not plain, so it comes out as "" and still counts as a word; bare,
  // it would vanish from the command line. "50%" becomes 50%% without quotes, while "/a b" is
  // quoted for its space.
  bool plain = !argument.empty();
  for (const char c : argument) plain = plain && plain_unit_char(static_cast<unsigned char>(c));
  std::string out;
  if (!plain) out += '"';
  for (const char c : argument) {
    // The comparison with 0x20 needs the unsigned value: where char is signed, UTF-8 bytes are
    // negative and would be escaped as control characters.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '%') {
      out += "%%";
    } else if (c == '$') {
      out += "$$";
    } else if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte == 0x7f) {
      // Five bytes hold the backslash, the x, two hex digits and the closing null: a tab becomes
      // \x09.
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
  if (!plain) out += '"';
  return out;
}

std::expected<std::string, std::string> systemd_unit_text(const ServiceFiles& files) {
  // The log path goes into its line without quotes or escapes, so a newline in it would end the
  // line and start another directive. The other paths pass through systemd_argument, which escapes
  // such bytes.
  for (const char c : files.log_file.string()) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return std::unexpected("the log file path " + json::utf8_lossy(files.log_file.string()) +
                             " holds a control character, which a unit file cannot carry");
    }
  }
  const std::string exec = systemd_argument(files.daemon.string()) + " --vault " +
                           systemd_argument(files.vault.string()) + " --bind " + std::string(kBind) +
                           " --env-file " + systemd_argument(files.env_file.string());
  const std::string log = unit_path_value(files.log_file);
  // Restarts come 60 seconds after a failure, and three starts are allowed within 600 seconds. A
  // daemon that fails at once is started at about 0, 60 and 120 seconds, and then systemd gives
  // up.
  return "[Unit]\n"
         "Description=Tovrel memory daemon\n"
         "StartLimitIntervalSec=600\n"
         "StartLimitBurst=3\n"
         "\n"
         "[Service]\n"
         "ExecStart=" + exec + "\n"
         "StandardOutput=append:" + log + "\n"
         "StandardError=append:" + log + "\n"
         "Restart=on-failure\n"
         "RestartSec=60\n"
         "\n"
         "[Install]\n"
         "WantedBy=default.target\n";
}

std::filesystem::path absolute_path(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) absolute = path;
  std::filesystem::path out;
  // A trailing slash yields an empty last part, so "/srv/./vault/" becomes "/srv/vault".
  for (const auto& part : absolute) {
    if (part == "." || part.empty()) continue;
    out /= part;
  }
  return out;
}

std::expected<std::string, std::string> register_logon_task(const std::filesystem::path& vault_path) {
  auto daemon = find_daemon_executable();
  if (!daemon) return std::unexpected(daemon.error());
  const std::filesystem::path home = home_dir();
  const std::filesystem::path user_dir_path = absolute_path(user_dir(home));
  const ServiceFiles files{absolute_path(*daemon), absolute_path(vault_path),
                           absolute_path(per_user_env_file(home)), user_dir_path / "daemon.log"};
  auto unit = systemd_unit_text(files);
  if (!unit) return std::unexpected(unit.error());

  const std::filesystem::path unit_dir = user_config_home(home) / "systemd" / "user";
  const std::filesystem::path unit_path = unit_dir / kServiceName;
  if (auto made = fs::create_directories_ec(unit_dir, 0755); !made) {
    return std::unexpected("cannot create " + unit_dir.string() + ": " + made.error().message());
  }
  if (auto written = write_setup_file(unit_path, *unit, 0644); !written) {
    return std::unexpected("cannot write " + unit_path.string() + ": " + written.error().message());
  }

  // The service names the env file whether or not a passphrase was stored, and the daemon
  // refuses to start on an env file it cannot read: an empty one stands in until then.
  struct stat env_entry {};
  // lstat looks at the entry itself, so a link counts as present even when its target is gone, and
  // an existing file is never replaced by the empty one.
  if (::lstat(files.env_file.c_str(), &env_entry) != 0) {
    if (auto made = fs::write_file_atomic_ec(files.env_file, "", 0600, fs::Links::Refuse); !made) {
      return std::unexpected("cannot write " + files.env_file.string() + ": " + made.error().message());
    }
  }
  // The passphrase file is the user's alone. One that someone else may have written (the daemon
  // would refuse it at every start) is not made to look private: the service is not set up on it.
  ::chmod(user_dir_path.c_str(), 0700);
  // The mode is then set through this descriptor, so it applies to the very file that was opened,
  // even if the path is renamed meanwhile. The descriptor is closed by hand.
  auto env = fs::open_private(files.env_file, O_RDONLY);
  if (!env) return std::unexpected("cannot use " + files.env_file.string() + ": " + env.error().message());
  ::fchmod(*env, 0600);
  ::close(*env);

  auto systemctl = find_program_on_path("systemctl");
  if (!systemctl) return std::unexpected(std::string("cannot run systemctl: No such file or directory"));
  // systemd must reload its units first, or enabling would work from what it had read before this
  // unit was written.
  if (auto r = run_systemctl(*systemctl, {"--user", "daemon-reload"}); !r) return std::unexpected(r.error());
  if (auto r = run_systemctl(*systemctl, {"--user", "enable", "--now", std::string(kServiceName)}); !r) {
    return std::unexpected(r.error());
  }
  return std::string(
      "✅ Linux service registered (systemd user unit, starts at log-on, no root needed).\n"
      "   Status: systemctl --user status tovreld.service\n"
      "   Logs:   ~/.tovrel/daemon.log");
}

}  // namespace tovrel
