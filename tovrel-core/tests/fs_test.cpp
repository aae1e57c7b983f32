/*
 * Exercises file handling on a real directory: atomic replacement, refusal of symbolic links, the
 * rules for private files and directories, and the naming of descriptor paths in messages. The
 * fixture tests prepare files with plain stream and system calls, run the code under test, then
 * look at content, mode bits and the number of entries left behind. Some checks compare the
 * message text and others the error code, depending on which of the two a function returns. The
 * path test works on text alone and registers a display name first, which the lookups after it
 * depend on.
 */
#include "tovrel-core/fs.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "support/temp_env.hpp"

namespace {

namespace stdfs = std::filesystem;
using tovrel::testing::file_mode;
using tovrel::testing::read_text;

// GoogleTest builds a new fixture object for each test, so no test sees the files of another.
class FsTest : public ::testing::Test {
 protected:
  // The umask belongs to the whole process and cuts the mode of newly created files. Fixing it at
  // 022 makes the expected modes independent of the caller's shell, and the old value has to be
  // put back for the tests that follow.
  void SetUp() override { old_umask_ = ::umask(022); }
  void TearDown() override { ::umask(old_umask_); }

  // The stream is a temporary, so it is flushed and closed before the chmod. The chmod is needed
  // because a new file gets a mode cut by the umask and an existing one keeps its old mode.
  static void put(const stdfs::path& p, const std::string& text, mode_t mode) {
    std::ofstream(p, std::ios::binary) << text;
    ::chmod(p.c_str(), mode);
  }
  // Counts direct children only. Hidden names are included, so a leftover temporary file shows up
  // whatever it is called.
  std::size_t entries() const {
    return static_cast<std::size_t>(std::distance(stdfs::directory_iterator(dir_), stdfs::directory_iterator()));
  }

  // Must stay declared before dir_, which is initialised from it.
  tovrel::testing::TempDir scratch_;
  stdfs::path dir_ = scratch_.path();
  mode_t old_umask_ = 0;
};

TEST_F(FsTest, WriteCreatesFileWithModeAndLeavesNoTemporary) {
  auto p = dir_ / "secret.json";
  ASSERT_TRUE(tovrel::fs::write_file_atomic(p, "{\n  \"k\": 1\n}", 0600));
  EXPECT_EQ(read_text(p), "{\n  \"k\": 1\n}");
  EXPECT_EQ(file_mode(p), 0600u);
  EXPECT_EQ(entries(), 1u);
}

TEST_F(FsTest, ReplacingNeverWidensTheOldMode) {
  struct Case {
    mode_t old_mode;
    mode_t requested;
    mode_t expected;
  };
  // The expected mode holds just the bits that the old and the requested mode share: 0640 with
  // 0604 gives 0600, and 0600 with 0644 stays 0600.
  for (auto c : {Case{0644, 0600, 0600}, Case{0600, 0644, 0600}, Case{0640, 0604, 0600}, Case{0644, 0644, 0644}}) {
    auto p = dir_ / "f";
    // The old text is longer than the new one, so overwriting without truncation would leave a
    // visible tail.
    put(p, "a much longer old content that must go away entirely", c.old_mode);
    ASSERT_TRUE(tovrel::fs::write_file_atomic(p, "new", c.requested));
    EXPECT_EQ(read_text(p), "new");
    EXPECT_EQ(file_mode(p), c.expected) << std::oct << c.old_mode << " + " << c.requested;
  }
}

TEST_F(FsTest, FailedWriteKeepsTheOldFileWhole) {
  // A file-size limit makes the write fail part-way, as a full disk would.
  auto p = dir_ / "config.json";
  put(p, "old content", 0600);
  // Going over the limit raises SIGXFSZ, which ends the process by default. Once it is ignored,
  // the write returns an error instead, so this has to come before the limit is lowered.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit old_limit{};
  ::getrlimit(RLIMIT_FSIZE, &old_limit);
  rlimit small = old_limit;
  // Only the soft limit drops, so the old value can be restored without privileges. The 8192 bytes
  // written below cannot fit into 1024.
  small.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto result = tovrel::fs::write_file_atomic(p, std::string(8192, 'x'), 0600);
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);

  // The checks start only after the limit and the handler are restored: a failed ASSERT returns at
  // once and would leave both in force for later tests.
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find(p.string()), std::string::npos);
  EXPECT_EQ(read_text(p), "old content");
  EXPECT_EQ(entries(), 1u) << "the temporary file must be removed";
}

TEST_F(FsTest, WriteIntoMissingDirectoryOrOverDirectoryFails) {
  auto missing = tovrel::fs::write_file_atomic(dir_ / "nope" / "f", "x");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("No such file or directory"), std::string::npos) << missing.error();

  stdfs::create_directory(dir_ / "d");
  auto over_dir = tovrel::fs::write_file_atomic_ec(dir_ / "d", "x");
  ASSERT_FALSE(over_dir);
  EXPECT_EQ(over_dir.error(), std::errc::is_a_directory);
  EXPECT_TRUE(stdfs::is_directory(dir_ / "d"));
}

TEST_F(FsTest, SymbolicLinkStaysALink) {
  auto target = dir_ / "real.json";
  auto link = dir_ / "link.json";
  put(target, "old", 0600);
  stdfs::create_symlink(target, link);
  ASSERT_TRUE(tovrel::fs::write_file_atomic(link, "new", 0600));
  EXPECT_TRUE(stdfs::is_symlink(link));
  EXPECT_EQ(read_text(target), "new");
}

TEST_F(FsTest, ALinkIsRefusedWhereLinksAreNotFollowed) {
  auto target = dir_ / "elsewhere.txt";
  auto link = dir_ / "device.json";
  put(target, "someone else's file", 0644);
  stdfs::create_symlink(target, link);

  auto written = tovrel::fs::write_file_atomic_ec(link, "new", 0600, tovrel::fs::Links::Refuse);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), tovrel::fs::symlink_refused());
  auto read = tovrel::fs::read_file(link, tovrel::fs::Links::Refuse);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), link.string() + ": is a symbolic link, which is not followed here");
  auto appended = tovrel::fs::open_no_follow(link, O_WRONLY | O_APPEND | O_CREAT, 0600);
  ASSERT_FALSE(appended);
  EXPECT_EQ(appended.error(), tovrel::fs::symlink_refused());

  EXPECT_TRUE(stdfs::is_symlink(link));
  EXPECT_EQ(read_text(target), "someone else's file");
  // The two entries are the target and the link.
  EXPECT_EQ(entries(), 2u);  // no temporary file left behind
  // A link further up the path is not the last component: it is followed.
  stdfs::create_directory(dir_ / "real");
  stdfs::create_directory_symlink(dir_ / "real", dir_ / "via");
  EXPECT_TRUE(tovrel::fs::write_file_atomic(dir_ / "via" / "f", "x", 0600, tovrel::fs::Links::Refuse));
  EXPECT_EQ(tovrel::fs::read_file(dir_ / "via" / "f", tovrel::fs::Links::Refuse).value_or(""), "x");
}

// A file the user keeps for themselves passes the rule; one someone else planted (or can still
// change, or reach through another name) is neither read nor appended to, whichever way it
// differs, and says what is wrong with it and what to do.
TEST_F(FsTest, APrivateFileIsTheUsersOwnWithOneNameAndNoOtherWriters) {
  enum class Make { Mode, OtherOwner, HardLink, Fifo };
  struct Case {
    const char* name;
    Make make;
    mode_t mode;
    const char* fault;  // nullptr: accepted
  };
  const Case cases[] = {
      {"owner-only", Make::Mode, 0600, nullptr},
      {"readable by others", Make::Mode, 0644, nullptr},
      {"writable by the group", Make::Mode, 0620, "can be changed by other users"},
      {"writable by others", Make::Mode, 0602, "can be changed by other users"},
      {"another user's", Make::OtherOwner, 0600, "belongs to another user"},
      {"with a second name", Make::HardLink, 0600, "has other names (hard links)"},
      {"a FIFO", Make::Fifo, 0600, "is not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every round reuses this name, so the old entry is removed first; otherwise its owner, type
    // or second name would carry over into the next case.
    const auto p = dir_ / "env";
    stdfs::remove(p);
    if (c.make == Make::Fifo) {
      ASSERT_EQ(::mkfifo(p.c_str(), c.mode), 0);
    } else {
      put(p, "KEY=value\n", c.mode);
    }
    if (c.make == Make::OtherOwner) {
      if (::geteuid() != 0) continue;  // only root can give a file away
      // A group of -1 leaves the group unchanged, so the owner is the only difference.
      ASSERT_EQ(::chown(p.c_str(), tovrel::testing::other_uid(), static_cast<gid_t>(-1)), 0);
    }
    if (c.make == Make::HardLink) {
      stdfs::create_directories(dir_ / "other");
      // link() fails when the new name already exists, while this remove accepts a missing one.
      stdfs::remove(dir_ / "other" / "copy");
      ASSERT_EQ(::link(p.c_str(), (dir_ / "other" / "copy").c_str()), 0);
    }

    auto read = tovrel::fs::read_file(p, tovrel::fs::Links::Refuse);
    // Nothing is written through the descriptor, so the content checks further down still expect
    // the original text.
    auto appended = tovrel::fs::open_private(p, O_WRONLY | O_APPEND | O_CREAT, 0600);
    if (appended) ::close(*appended);
    // The names are relative to the directory. A listed file that does not exist is no fault,
    // which the accepted rounds prove by including "missing".
    auto checked = tovrel::fs::check_private_files(dir_, {"env", "missing"});
    if (c.fault == nullptr) {
      EXPECT_EQ(read.value_or("refused"), "KEY=value\n");
      EXPECT_TRUE(appended.has_value());
      EXPECT_TRUE(checked.has_value()) << checked.error();
      continue;
    }
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().starts_with(p.string() + ": " + c.fault)) << read.error();
    EXPECT_NE(read.error().find("remove it"), std::string::npos) << read.error();
    ASSERT_FALSE(appended);
    // A FIFO without a reader already fails the open for writing (ENXIO).
    if (c.make != Make::Fifo) {
      EXPECT_TRUE(tovrel::fs::is_untrusted_file(appended.error()));
    }
    ASSERT_FALSE(checked);
    // The check made in advance reports the same words as the read itself.
    EXPECT_EQ(checked.error(), read.error());
    if (c.make != Make::Fifo) {
      EXPECT_EQ(read_text(p), "KEY=value\n");
      // A file the user names outside these directories is still theirs to read.
      EXPECT_EQ(tovrel::fs::read_file(p).value_or("refused"), "KEY=value\n");
    }
  }
  // A directory passes (its read fails as one); a link in a file's place does not.
  EXPECT_EQ(tovrel::fs::read_file_ec(dir_, tovrel::fs::Links::Refuse).error(), std::errc::is_a_directory);
  // The link's target was never created, so the refusal must come from the link itself and not
  // from what it points to.
  stdfs::create_symlink(dir_ / "elsewhere", dir_ / "linked");
  auto linked = tovrel::fs::check_private_files(dir_, {"linked"});
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), (dir_ / "linked").string() + ": is a symbolic link, which is not followed here");
}

TEST_F(FsTest, PrivateDirectoryCreatedWithParentsExistingLeftAlone) {
  ::chmod(dir_.c_str(), 0755);
  // Neither level exists yet, and both must come out as 0700, while the parent that was already
  // there keeps its 0755.
  const auto nested = dir_ / "a" / "b";
  ASSERT_TRUE(tovrel::fs::create_private_directory(nested).has_value());
  EXPECT_EQ(file_mode(dir_ / "a"), 0700u);
  EXPECT_EQ(file_mode(nested), 0700u);
  EXPECT_EQ(file_mode(dir_), 0755u);
  EXPECT_TRUE(tovrel::fs::create_private_directory(nested).has_value());

  put(dir_ / "file", "x", 0644);
  auto blocked = tovrel::fs::create_private_directory(dir_ / "file" / "vault");
  ASSERT_FALSE(blocked.has_value());
  // The blocking file's path is a prefix of the requested one, so a message naming either of them
  // passes.
  EXPECT_NE(blocked.error().find((dir_ / "file").string()), std::string::npos) << blocked.error();
}

TEST_F(FsTest, AnExistingDirectoryOpenToOthersIsMadePrivateOrRefused) {
  struct Case {
    mode_t mode;
    bool accepted;
    mode_t after;
  };
  // Without write bits for group or others the directory is tightened to 0700, as 0755 shows. With
  // such a bit it is refused and its mode stays as found, even under the sticky bit of 01777.
  for (const Case c : {Case{0700, true, 0700}, Case{0755, true, 0700}, Case{0750, true, 0700},
                       Case{0770, false, 0770}, Case{0777, false, 0777}, Case{01777, false, 01777}}) {
    const auto private_dir = dir_ / "private";
    stdfs::remove_all(private_dir);
    ASSERT_EQ(::mkdir(private_dir.c_str(), 0700), 0);
    // mkdir cuts its mode by the umask, so 0777 would arrive as 0755; chmod sets the exact bits.
    ASSERT_EQ(::chmod(private_dir.c_str(), c.mode), 0);
    auto result = tovrel::fs::create_private_directory(private_dir);
    EXPECT_EQ(result.has_value(), c.accepted) << std::oct << c.mode;
    if (!result) {
      EXPECT_NE(result.error().find("can be changed by other users"), std::string::npos) << result.error();
    }
    EXPECT_EQ(file_mode(private_dir), c.after) << std::oct << c.mode;
  }
}

TEST_F(FsTest, CreateDirectoriesMakesParentsWithMode) {
  auto deep = dir_ / "a" / "b" / "c";
  ASSERT_TRUE(tovrel::fs::create_directories_ec(deep, 0700));
  EXPECT_EQ(file_mode(dir_ / "a"), 0700u);
  EXPECT_EQ(file_mode(deep), 0700u);
  // Existing directories are fine, with or without a trailing separator.
  EXPECT_TRUE(tovrel::fs::create_directories_ec(deep, 0700));
  EXPECT_TRUE(tovrel::fs::create_directories_ec(dir_ / "a" / "b" / "", 0700));

  put(dir_ / "file", "x", 0644);
  // A file in the last place and a file in the middle must give the same code, although mkdir
  // itself reports an existing file as EEXIST.
  for (const auto& blocked_path : {dir_ / "file", dir_ / "file" / "sub"}) {
    auto blocked = tovrel::fs::create_directories_ec(blocked_path, 0700);
    ASSERT_FALSE(blocked) << blocked_path;
    EXPECT_EQ(blocked.error(), std::errc::not_a_directory) << blocked_path;
  }
}

TEST_F(FsTest, ReadFileReturnsBytesOrNamesPathAndReason) {
  auto p = dir_ / "bin";
  // The explicit length is needed because the second byte is zero, where a plain C string would
  // end.
  std::string bytes("a\0b\xff\r\n", 6);
  put(p, bytes, 0644);
  auto ok = tovrel::fs::read_file(p);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, bytes);

  auto missing = tovrel::fs::read_file(dir_ / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), (dir_ / "missing").string() + ": No such file or directory");

  auto directory = tovrel::fs::read_file_ec(dir_);
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error(), std::errc::is_a_directory);
}

}  // namespace

namespace {

// A message names a directory reached through a descriptor by the path the user gave: wherever
// that path stands whole or starts a longer one, never inside the path of another descriptor.
TEST(ShownPaths, APathThroughTheDescriptorReadsAsTheUsersPath) {
  // Descriptor 7 need not be open, since only text is compared. The trailing slash given here must
  // not appear in the shown paths.
  tovrel::fs::show_path_as(tovrel::fs::path_through_descriptor(7), "/home/ana/notes vault/");
  struct Case {
    std::string text;
    std::string shown;
  };
  const Case cases[] = {
      {"/proc/self/fd/7", "/home/ana/notes vault"},
      {"cannot flush /proc/self/fd/7/tovrels.db-wal: I/O error",
       "cannot flush /home/ana/notes vault/tovrels.db-wal: I/O error"},
      {"/proc/self/fd/7/a and /proc/self/fd/7/b", "/home/ana/notes vault/a and /home/ana/notes vault/b"},
      {"/proc/self/fd/70/config.json", "/proc/self/fd/70/config.json"},
      {"/proc/self/fd/3/config.json", "/proc/self/fd/3/config.json"},
      {"no path at all", "no path at all"},
  };
  for (const Case& c : cases) EXPECT_EQ(tovrel::fs::shown_paths(c.text), c.shown) << c.text;
  EXPECT_TRUE(tovrel::fs::is_path_through_descriptor("/proc/self/fd/7/tovrels.db"));
  EXPECT_FALSE(tovrel::fs::is_path_through_descriptor("/proc/self/fd/"));
  EXPECT_FALSE(tovrel::fs::is_path_through_descriptor("/proc/self/fd/7x/tovrels.db"));
  // Unlike the prefix test above, this lookup wants the whole path to be the descriptor: a longer
  // path gives nothing, nor does a number too large for int.
  const std::vector<std::pair<std::string_view, std::optional<int>>> descriptors = {
      {"/proc/self/fd/7", 7},          {"/proc/self/fd/1024", 1024}, {"/proc/self/fd/7/tovrels.db", std::nullopt},
      {"/proc/self/fd/", std::nullopt}, {"/proc/self/fd/7x", std::nullopt}, {"/home/ana/vault", std::nullopt},
      {"/proc/self/fd/99999999999", std::nullopt},
  };
  for (const auto& [path, fd] : descriptors) EXPECT_EQ(tovrel::fs::descriptor_of(path), fd) << path;
  // No object in this test holds the registered name, so leaving the scope would not undo it; this
  // call comes last because the lookups above need the name.
  tovrel::fs::show_path_as({}, {});
}

}  // namespace
