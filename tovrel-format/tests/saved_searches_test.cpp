/*
 * Tests saved searches and the notes attached to memories, both stored as rows of a test vault.
 * Each test passes a lambda to the store, which runs it on its connection, and then checks the
 * returned result or counts rows with plain SQL. Covered are the order of lists, how odd column
 * values are read, which fields an update touches, and how a note depends on its memory. Rows that
 * the insert functions would not produce are written with raw SQL.
 */
#include "tovrel-format/saved_searches.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/store_test_support.hpp"
#include "tovrel-format/annotations.hpp"
#include "tovrel-format/tombstones.hpp"

namespace tovrel {
namespace {

using test::StoreTest;

class Notes : public StoreTest {
 protected:
  template <class F>
  auto on_conn(F f) {
    return store().with_connection(f);
  }
  std::vector<std::string> search_ids() {
    auto listed = on_conn([](sql::Connection& c) { return list_saved_searches(c); });
    // A fatal assertion cannot be used in a function that returns a value, so a failed listing is
    // recorded here and the loop below then runs over an empty list.
    EXPECT_TRUE(listed) << listed.error().to_string();
    std::vector<std::string> ids;
    for (const auto& s : listed.value_or(std::vector<SavedSearch>{})) ids.push_back(s.id);
    return ids;
  }
};

// Ties fall back to insert order, newest first: b, c, a inserted with one time are listed as a, c,
// b. Sorting by id would give a, b, c or c, b, a, so neither can pass by accident. Annotations
// follow the same rule.
TEST_F(Notes, ListsBreakTiesOfEqualTimesByInsertOrderNewestFirst) {
  const std::string same = "2024-05-01T10:00:00+00:00";
  // Ids chosen so that neither id order nor reverse id order is insert order.
  for (const char* id : {"ss_b", "ss_c", "ss_a"}) {
    SavedSearch s{id, "q", std::nullopt, std::nullopt, false, same, std::nullopt};
    ASSERT_TRUE(on_conn([&](sql::Connection& c) { return insert_saved_search(c, s); }));
  }
  // One millisecond later, which puts it first whether times are compared as instants or as text,
  // since '.' sorts after '+'.
  SavedSearch later{"ss_0", "q", std::nullopt, std::nullopt, false, "2024-05-01T10:00:00.001+00:00", std::nullopt};
  ASSERT_TRUE(on_conn([&](sql::Connection& c) { return insert_saved_search(c, later); }));
  EXPECT_EQ(search_ids(), (std::vector<std::string>{"ss_0", "ss_a", "ss_c", "ss_b"}));

  Tovrel m = memory("a memory with notes");
  put(m);
  for (const char* id : {"ann_b", "ann_c", "ann_a"}) {
    Annotation a{id, m.id, "note", same};
    ASSERT_TRUE(on_conn([&](sql::Connection& c) { return add_annotation(c, a); }));
  }
  auto notes = on_conn([&](sql::Connection& c) { return list_annotations(c, m.id); });
  ASSERT_TRUE(notes);
  std::vector<std::string> ids;
  for (const auto& a : *notes) ids.push_back(a.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"ann_a", "ann_c", "ann_b"}));
}

TEST_F(Notes, RowsWrittenByOtherToolsReadByTheColumnRules) {
  ASSERT_TRUE(
      exec("INSERT INTO saved_searches (id, query, layer, tags, notify, created_at) VALUES "
           "('ss_two', X'07', NULL, 'a,b', 2, '2024-05-01T10:00:00+00:00'), "
           "('ss_text', 'q', 'whatever', NULL, 'yes', '2024-05-01T09:00:00+00:00')"));
  auto two = on_conn([](sql::Connection& c) { return get_saved_search(c, "ss_two"); });
  ASSERT_TRUE(two) << two.error().to_string();
  // A blob in the query column reads as an empty string instead of failing the row, and a notify
  // of 2 counts as true.
  EXPECT_EQ(*two, (SavedSearch{"ss_two", "", std::nullopt, "a,b", true, "2024-05-01T10:00:00+00:00", std::nullopt}));
  auto text = on_conn([](sql::Connection& c) { return get_saved_search(c, "ss_text"); });
  ASSERT_TRUE(text);
  // Text that is no number reads as false, even 'yes'. The layer comes back as stored, without a
  // check against the known layers.
  EXPECT_FALSE(text->notify);
  EXPECT_EQ(text->layer, "whatever");

  auto missing = on_conn([](sql::Connection& c) { return get_saved_search(c, "ss_0"); });
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "Database error: Query returned no rows");

  // A row whose layer is no text fails the whole list, not only itself. (The columns' text
  // affinity turns numbers into text; a blob stays what it is.)
  ASSERT_TRUE(
      exec("INSERT INTO saved_searches (id, layer, created_at) VALUES ('ss_bad', X'05', '2024-05-01T11:00:00+00:00')"));
  // Unlike the blob in the query column above, one in the layer column is an error, and the two
  // readable rows are not returned either.
  auto listed = on_conn([](sql::Connection& c) { return list_saved_searches(c); });
  EXPECT_FALSE(listed);
}

TEST_F(Notes, UpdateWritesOnlyWhatIsGivenAndNotifyAlways) {
  SavedSearch s{"ss_x", "first", "episodic", "t", true, "2024-05-01T10:00:00+00:00", std::nullopt};
  ASSERT_TRUE(on_conn([&](sql::Connection& c) { return insert_saved_search(c, s); }));
  // Empty changes still write notify, whose default is false, so the stored true is lost. A caller
  // that wants to keep it has to pass it.
  ASSERT_TRUE(on_conn([](sql::Connection& c) { return update_saved_search(c, "ss_x", SavedSearchChanges{}); }));
  s.notify = false;
  EXPECT_EQ(on_conn([](sql::Connection& c) { return get_saved_search(c, "ss_x"); }), s);

  // An empty string is a given value and nullopt is not: the layer becomes "" while the tags keep
  // "t".
  ASSERT_TRUE(on_conn([](sql::Connection& c) {
    return update_saved_search(c, "ss_x", SavedSearchChanges{"second", "", std::nullopt, true});
  }));
  s = {"ss_x", "second", "", "t", true, "2024-05-01T10:00:00+00:00", std::nullopt};
  EXPECT_EQ(on_conn([](sql::Connection& c) { return get_saved_search(c, "ss_x"); }), s);
  // An id without a row is no error.
  EXPECT_TRUE(on_conn([](sql::Connection& c) { return update_saved_search(c, "ss_none", SavedSearchChanges{}); }));
}

TEST_F(Notes, AnnotationsNeedTheirMemoryAndGoWithIt) {
  Annotation orphan{"ann_1", "tvl_missing", "note", "2024-05-01T10:00:00+00:00"};
  auto refused = on_conn([&](sql::Connection& c) { return add_annotation(c, orphan); });
  ASSERT_FALSE(refused);
  // The missing memory is reported as NotFound rather than as a general database error, and no row
  // is left behind.
  EXPECT_EQ(refused.error().kind(), StoreError::Kind::NotFound);
  EXPECT_EQ(scalar("SELECT count(*) FROM annotations"), 0);

  Tovrel m = memory("annotated");
  put(m);
  // A note of blanks alone is accepted; its content is not checked at this level.
  Annotation note{"ann_2", m.id, "  ", "2024-05-01T10:00:00+00:00"};
  ASSERT_TRUE(on_conn([&](sql::Connection& c) { return add_annotation(c, note); }));
  ASSERT_TRUE(delete_tovrel(store(), m.id, true));
  EXPECT_EQ(scalar("SELECT count(*) FROM annotations"), 0);
  // Deleting a note that is already gone succeeds with the value false. An error would not compare
  // equal to false, so this also proves that the call did not fail.
  EXPECT_EQ(on_conn([](sql::Connection& c) { return delete_annotation(c, "ann_2"); }), false);
}

}  // namespace
}  // namespace tovrel
