#pragma once
// Small file-system helpers shared by everything that writes local files.
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <sys/stat.h>
#include <sys/types.h>

namespace tovrel::fs {

// What a read or a write does with a symbolic link as the path's last component: follow it (a
// user's linked configuration stays linked: a write replaces the file it points to), or refuse
// it with symlink_refused (files of the vault directory and of ~/.tovrel, where a link planted
// by someone else must not redirect a read or a write to another file). A read with Refuse also
// applies the private-file rule below to the file it opened.
enum class Links { Follow, Refuse };

// The error of an operation that met a symbolic link where it follows none; its message says
// so ("is a symbolic link, which is not followed here").
std::error_code symlink_refused();

// The private-file rule. The files the programs keep for the user (in a vault directory, in
// ~/.tovrel, the model files) are read, trusted and appended to only when they are the user's
// own: owned by the effective user, with no other name (one hard link: another name could sit
// in a directory someone else reads or writes), and not writable by the group or others. A file
// someone else planted while its directory was open to them fails it, and stays failing after
// the directory is made private again. A directory passes (reading it fails as one); anything
// else that is not a regular file fails. The error is empty for a file that passes; otherwise
// its message names the fault and what to do: remove the file, or replace it with a fresh copy
// of the user's own, since a chmod or chown leaves whoever already holds it open writing to it.
std::error_code check_private_file(const struct stat& st);
// True for the errors of check_private_file and for symlink_refused: a file someone else could have placed.
bool is_untrusted_file(const std::error_code& ec);

// open_no_follow (with Links::Follow, a plain open that follows a link), then the private-file
// rule on the opened descriptor (fstat), so that nothing can change between the check and the
// use. A FIFO or device in the file's place does not block the open. A refused file is closed
// again and the rule's error returned. The caller closes the descriptor.
std::expected<int, std::error_code> open_private(const std::filesystem::path& path, int flags, mode_t mode = 0,
                                                 Links links = Links::Refuse);

// The private-file rule for files opened by someone else (SQLite opens the vault database and
// its -wal and -shm files itself) or checked before a command starts: each of `dir`/`names` that
// exists must not be a symbolic link and must pass check_private_file; a missing one passes.
// The error text is "<path>: <reason and what to do>" for the first that fails.
std::expected<void, std::string> check_private_files(const std::filesystem::path& dir,
                                                     std::initializer_list<std::string_view> names);

// open(2) of `path` with `flags` plus O_NOFOLLOW and O_CLOEXEC (`mode` for O_CREAT): a
// symbolic link as the last component is refused with symlink_refused, whatever it points to.
// The caller closes the descriptor.
std::expected<int, std::error_code> open_no_follow(const std::filesystem::path& path, int flags, mode_t mode = 0);

// Replaces `path` with `content` so that a crash or a full disk never leaves a truncated file:
// the text goes to a temporary file in the same directory (created with `mode`), is flushed to
// disk, and is renamed over the old file. The temporary file is new (O_EXCL, O_NOFOLLOW): no
// file or link that someone placed beforehand is ever written. An existing file's permissions
// are kept when they are narrower than `mode` (never widened). The error text names the path
// and the system's reason.
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path, std::string_view content,
                                                   mode_t mode = 0644, Links links = Links::Follow);

// The system's reason for an errno value (strerror), for messages that name the path themselves.
std::string errno_text(int err);

// The whole file as bytes; the error text names the path and the system's reason.
std::expected<std::string, std::string> read_file(const std::filesystem::path& path, Links links = Links::Follow);

// The directories that hold secrets (a vault directory, ~/.tovrel) must be the user's alone:
// one that another user owns or can write to is refused (they could replace its files or plant
// links in it); one that others can only read or enter is made private (0700) with a WARN.
// The error text names the path and what to do.
std::expected<void, std::string> check_private_directory(const std::filesystem::path& dir);
// Creates the directory and its missing parents (each one created gets 0700, whatever the
// umask), then checks it with check_private_directory.
std::expected<void, std::string> create_private_directory(const std::filesystem::path& dir);

// The same operations with the system's reason alone, for callers whose messages place the
// path and the reason themselves ("cannot read env file {path}: {reason}"); the reason is
// error_code::message(). The new file's mode is `mode` after the umask; when the file
// existed, its mode is `mode` narrowed to the old file's permission bits. A symbolic link
// at `path` is treated as `links` says.
std::expected<void, std::error_code> write_file_atomic_ec(const std::filesystem::path& path,
                                                          std::string_view content, mode_t mode = 0644,
                                                          Links links = Links::Follow);
std::expected<std::string, std::error_code> read_file_ec(const std::filesystem::path& path,
                                                         Links links = Links::Follow);
// Creates the directory and its missing parents (with or without a trailing separator); the
// directories created here get `mode` after the umask, existing ones are left as they are.
// Something other than a directory on the way is not_a_directory.
std::expected<void, std::error_code> create_directories_ec(const std::filesystem::path& path,
                                                           mode_t mode = 0700);

// ---- a directory reached through a descriptor ----
//
// A program that holds a directory open (the daemon's claim on its vault) reaches its entries
// through that descriptor, whatever the directory is called now: a rename, or another directory
// made under its old name, changes nothing of what "/proc/self/fd/<fd>/<name>" opens, because
// the kernel follows that link to the open directory itself, not to whatever has its name.

// "/proc/self/fd/<fd>": the path that reaches what descriptor `fd` of this process is open on.
std::filesystem::path path_through_descriptor(int fd);
// True for a path path_through_descriptor() makes, or one under it.
bool is_path_through_descriptor(std::string_view path);
// The descriptor a path that path_through_descriptor() made stands for ("/proc/self/fd/7": 7), or
// nothing for any other path (one under it included). A file of that directory is then reached
// relative to the descriptor (fstatat, openat) without the kernel resolving the link each time.
std::optional<int> descriptor_of(std::string_view path);

// Messages name a directory reached through a descriptor by the path the user gave for it: once
// told, shown_paths() writes `shown` in place of `reached` wherever that stands as a whole path
// or the start of one in a text ("<reached>/config.json" reads "<shown>/config.json"). The log
// writer applies it to every event; error texts bound elsewhere (a reply, the exit message) take
// it where they are made. One pair per process: a later call replaces the earlier one.
void show_path_as(const std::filesystem::path& reached, const std::filesystem::path& shown);
std::string shown_paths(std::string text);
// True when `text` holds a path through a descriptor (the cheap test before shown_paths).
bool mentions_path_through_descriptor(std::string_view text);

}  // namespace tovrel::fs
