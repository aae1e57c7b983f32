/*
 * Exercises the links between memories: those a save makes by itself (temporal, by shared tags, by
 * embedding), those a backfill writes, and how links are loaded. A typical test puts older
 * memories, saves one more, and reads its outgoing rows through links_of. The order of the puts
 * matters, because the newest matching memory wins, and so does the source, because temporal links
 * stay within one source. Many tests therefore give each memory its own source to keep temporal
 * links out of the result. Later tests pad a memory up to the size bound to see which links still
 * fit.
 */
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/store_test_support.hpp"
#include "tovrel-format/links.hpp"
#include "tovrel-format/store_save.hpp"

namespace tovrel {
namespace {

using test::StoreTest;
using ::testing::ElementsAre;
using Rows = std::vector<std::vector<std::string>>;

class LinksTest : public StoreTest {
 protected:
  // Weights come back as text with six decimals, so 0.6 reads "0.600000". Sorting by weight and
  // then target id makes the result comparable as a whole list.
  Rows links_of(const Tovrel& t) {
    return rows("SELECT target_id, link_type, weight FROM tovrel_links WHERE source_id = '" + t.id +
                "' ORDER BY weight DESC, target_id");
  }
  // The default source is shared, so memories made without one are also candidates for each
  // other's temporal links.
  Tovrel tagged(std::string content, std::vector<std::string> tags, SourceKind source = SourceKind::Interaction) {
    Tovrel t = memory(std::move(content), source);
    t.tags = std::move(tags);
    return t;
  }
};

TEST_F(LinksTest, TemporalLinkGoesToTheNewestMemoryOfTheSameSource) {
  Tovrel a = memory("first memory of the interaction source");
  Tovrel b = memory("a chat memory in between", SourceKind::Chat);
  Tovrel c = memory("second memory of the interaction source");
  put(a);
  put(b);
  put(c);
  // b is newer than a but has another source, so it is passed over. The extra parentheses keep the
  // commas of the braces from splitting the macro's arguments.
  EXPECT_EQ(links_of(c), (Rows{{a.id, "temporal", "0.600000"}}));
  // Temporal links point backwards only; the older memory gets no link in return.
  EXPECT_TRUE(links_of(a).empty());
}

TEST_F(LinksTest, SessionIdsMatchLiterallyAndWithoutRegardToAsciiCase) {
  // Takes the session as JSON, not as a string, so that a number can be passed too.
  auto in_session = [&](std::string content, nlohmann::json session) {
    return memory(std::move(content), SourceKind::Interaction, {{"session_id", std::move(session)}});
  };
  Tovrel a = in_session("opening memory of the session", "run_1%a");
  // Would match "run_1%a" if "_" and "%" acted as wildcards.
  Tovrel b = in_session("memory of a look-alike session", "runX1Ya");
  Tovrel c = in_session("closing memory of the session", "RUN_1%A");
  Tovrel d = in_session("a session nobody else has", "lonely");
  Tovrel e = in_session("a numeric session is no session", 5);
  // Names the session only in another member: it belongs to the session "elsewhere".
  Tovrel f = memory("mentions the lonely session in passing", SourceKind::Interaction,
                    {{"session_id", "elsewhere"}, {"see", "lonely"}});
  Tovrel g = in_session("the lonely session goes on", "lonely");
  for (const auto* t : {&a, &b, &c, &d, &e, &f, &g}) put(*t);
  EXPECT_EQ(links_of(c), (Rows{{a.id, "temporal", "0.600000"}}));
  EXPECT_TRUE(links_of(b).empty());
  // A memory with a session id links only within that session: d stays without a link although
  // older memories of its source exist.
  EXPECT_TRUE(links_of(d).empty());
  // The number 5 does not count as a session id, so e is treated as having none and links to the
  // newest memory of its source, which is d.
  EXPECT_EQ(links_of(e), (Rows{{d.id, "temporal", "0.600000"}}));
  // e and f are both newer than d, but neither has "lonely" as its session_id, so g reaches back
  // past them.
  EXPECT_EQ(links_of(g), (Rows{{d.id, "temporal", "0.600000"}}));
}

TEST_F(LinksTest, SessionLinkReachesPastTheNewestTwoThousandMemories) {
  auto in_session = [&](std::string content, SourceKind source = SourceKind::Interaction) {
    return memory(std::move(content), source, {{"session_id", "long-session"}});
  };
  Tovrel first = in_session("the session starts here");
  put(first);
  Tovrel other = memory("an interaction of another session", SourceKind::Interaction, {{"session_id", "other"}});
  put(other);
  // Many newer memories in between, none of the session.
  const std::string between = format_store_time(now() + std::chrono::milliseconds(1));
  // Written by SQL, not by save, so the fillers bring no links of their own. Odd numbers become
  // interactions, which puts 1250 newer memories of the same source, all in session "x", between
  // the first memory and the next one.
  ASSERT_TRUE(
      exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2500) "
           "INSERT INTO tovrels (id, layer, source, content, context, created_at, modified_at, tags) "
           "SELECT 'tvl_filler' || i, 'episodic', CASE WHEN i % 2 = 0 THEN 'chat' ELSE 'interaction' END, 'filler', "
           "'{\"session_id\":\"x\"}', '" +
           between + "', '" + between + "', '[]' FROM n"));
  // The fillers are stamped 1 ms ahead of the clock; moving it 5 ms on makes the following saves
  // newer than all of them.
  set_now(now() + std::chrono::milliseconds(5));
  Tovrel later = in_session("the session goes on much later");
  put(later);
  EXPECT_EQ(links_of(later), (Rows{{first.id, "temporal", "0.600000"}}));
  Tovrel last = in_session("the session ends");
  put(last);
  // Within the session the newest memory is chosen, not the one that opened it.
  EXPECT_EQ(links_of(last), (Rows{{later.id, "temporal", "0.600000"}}));
  Tovrel chat = in_session("a chat in the session", SourceKind::Chat);
  put(chat);
  // The session alone is not enough. The chat memory matches no earlier chat of its session, and
  // having a session id it does not fall back to the newest chat filler either.
  EXPECT_TRUE(links_of(chat).empty());
}

struct TagCase {
  std::string name;
  std::vector<std::string> candidate;
  std::vector<std::string> own;
  std::optional<std::string> weight;  // the associative weight, or none (temporal link only)
};

TEST_F(LinksTest, TagLinkNeedsTwoFifthsOfTheOwnTagsMatchedExactly) {
  // The weight is the number of own tags found on the candidate divided by the number of own tags.
  // Two of five is 0.4 and just enough, one of three is 0.33 and too little. A repeated own tag
  // counts each time, so a, a, b against a gives 2/3. Extra tags on the candidate cost nothing: x
  // and y against x, y, z still give 1.
  const std::vector<TagCase> cases = {
      {"two of five", {"a", "b"}, {"a", "b", "c", "d", "e"}, "0.400000"},
      {"one of three", {"a"}, {"a", "b", "c"}, std::nullopt},
      {"repeats count", {"a"}, {"a", "a", "b"}, "0.666667"},
      {"case differs", {"A"}, {"a"}, std::nullopt},
      {"candidate without tags", {}, {"a"}, std::nullopt},
      {"memory without tags", {"a"}, {}, std::nullopt},
      {"all matched", {"x", "y", "z"}, {"y", "x"}, "1.000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round uses the same texts and source, so rows left from the round before would become
    // candidates for the new links.
    ASSERT_TRUE(exec("DELETE FROM tovrels; DELETE FROM tovrels_fts"));
    Tovrel older = tagged("the candidate memory", c.candidate);
    Tovrel newer = tagged("the memory being linked", c.own);
    put(older);
    put(newer);
    // The candidate is also the temporal one: a tag link replaces that row.
    if (c.weight) {
      EXPECT_EQ(links_of(newer), (Rows{{older.id, "associative", *c.weight}}));
    } else {
      EXPECT_EQ(links_of(newer), (Rows{{older.id, "temporal", "0.600000"}}));
    }
  }
}

TEST_F(LinksTest, TagLinkPrefersTheNewerOfEqualScoresAndSkipsUnreadableTags) {
  Tovrel old_one = tagged("an older tagged memory", {"deploy"}, SourceKind::Chat);
  Tovrel new_one = tagged("a newer tagged memory", {"deploy"}, SourceKind::Chat);
  put(old_one);
  put(new_one);
  Tovrel t = tagged("the memory being linked", {"deploy"}, SourceKind::Chat);
  put(t);
  EXPECT_EQ(links_of(t), (Rows{{new_one.id, "associative", "1.000000"}}));

  // The text contains the word deploy but is not a JSON array, so it yields no tags to match.
  ASSERT_TRUE(exec("UPDATE tovrels SET tags = 'deploy,ops' WHERE id = '" + new_one.id + "'"));
  Tovrel u = tagged("another memory being linked", {"deploy"}, SourceKind::Chat);
  put(u);
  // The temporal link goes to the newest (t); the tag link passes over new_one's bad text.
  EXPECT_EQ(links_of(u), (Rows{{t.id, "associative", "1.000000"}}));
}

TEST_F(LinksTest, EmbeddingLinksAreSymmetricTopKAboveThresholdWithoutQuarantined) {
  const std::vector<double> q = {1, 0, 0};
  // Builds a unit vector whose cosine with (1, 0, 0) is the given number: 0.6 gives (0.6, 0.8, 0).
  auto vec = [](double cos) { return std::vector<double>{cos, std::sqrt(1 - cos * cos), 0}; };
  Tovrel e1 = memory("stored memory one", SourceKind::Research);
  Tovrel e2 = memory("stored memory two", SourceKind::Research);
  Tovrel e3 = memory("stored memory three", SourceKind::Research);
  Tovrel e4 = memory("stored memory four", SourceKind::Research);
  // The nearest of all at 0.93, yet it must get no link in either direction because it is
  // imagined.
  Tovrel e5 = Tovrel::make_imagined("an imagined memory", nlohmann::json::object());
  put(e1, vec(0.6));
  put(e2, vec(0.9));
  put(e3, vec(0.8));
  put(e4, vec(0.3));
  put(e5, vec(0.93));

  Tovrel t = memory("the new memory", SourceKind::Chat);
  SaveOptions o = test::emb(q);
  // The cosines 0.9, 0.8 and 0.6 pass the threshold and 0.3 does not. With room for two, e2 and e3
  // are taken and e1 is left out although it qualifies.
  o.auto_link = AutoLinkSettings{.max_links = 2, .min_similarity = 0.5};
  ASSERT_TRUE(save(t, o).stored());
  auto out = links_of(t);
  // t is the only chat memory, so no temporal link adds a third row.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0][0], e2.id);
  EXPECT_EQ(out[1][0], e3.id);
  EXPECT_EQ(out[0][1], "associative");
  // The stored memories link among themselves by time; the back links are the only ones to t.
  auto to_t = [&](const Tovrel& from) {
    return rows("SELECT link_type, weight FROM tovrel_links WHERE source_id = '" + from.id + "' AND target_id = '" +
                t.id + "'");
  };
  // The back link carries the same weight as the link out of t.
  EXPECT_EQ(to_t(e2), (Rows{{"associative", out[0][2]}}));
  EXPECT_EQ(to_t(e3), (Rows{{"associative", out[1][2]}}));
  EXPECT_TRUE(to_t(e1).empty());
  EXPECT_TRUE(to_t(e5).empty());

  // No embedding links at all when none are wanted: the one link left goes to the newest
  // memory of the same source, and nothing links back.
  Tovrel u = memory("a memory that wants no links", SourceKind::Chat);
  // u has the same vector as t, so their cosine is 1; it can be stored only because this save does
  // not look for near duplicates.
  SaveOptions none = test::emb(q, false);
  // A threshold of 0 would let even unrelated vectors pass, so it is max_links alone that stops
  // the links.
  none.auto_link = AutoLinkSettings{.max_links = 0, .min_similarity = 0.0};
  ASSERT_TRUE(save(u, none).stored());
  const Rows from_u = links_of(u);
  ASSERT_EQ(from_u.size(), 1u);
  EXPECT_EQ(from_u[0][0], t.id);
  EXPECT_TRUE(rows("SELECT source_id FROM tovrel_links WHERE target_id = '" + u.id + "'").empty());
}

TEST_F(LinksTest, NoSecondLinkToATargetAlreadyLinked) {
  Tovrel x = tagged("the earlier memory", {"cache"});
  put(x, std::vector<double>{1, 0});
  Tovrel t = tagged("the later memory", {"cache"});
  // A unit vector with cosine 0.9 to (1, 0): near enough to link, but under the 0.95 at which a
  // capture is skipped as a near duplicate.
  SaveOptions o = test::emb({0.9, std::sqrt(1 - 0.81)}, false);
  o.auto_link = AutoLinkSettings{};
  ASSERT_TRUE(save(t, o).stored());
  // The embedding link came first; neither the temporal nor the tag link replaces it.
  auto out = links_of(t);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0][0], x.id);
  EXPECT_EQ(out[0][1], "associative");
  // The shared tag would score 1.0, yet the weight stays 0.9. A tag link may replace a temporal
  // row to the same target, but not an embedding link.
  EXPECT_EQ(out[0][2], "0.900000");
}

// A link object as the push writes it.
std::string written(const std::string& type, const std::string& target, const std::string& weight) {
  return R"({"link_type":")" + type + R"(","target_id":")" + target + R"(","weight":)" + weight + "}";
}

TEST_F(LinksTest, TheLinksASaveMakesByItselfAreMadeOnlyWhileTheMemoryHasRoom) {
  struct Case {
    std::string name;
    std::int64_t temporal_links;  // the room under the bound without links: as many temporal links
    std::int64_t bytes;           // and as many bytes more (past the bound when negative)
    bool as_pulled;               // kept as another device sent it
    // Listed heaviest first, as links_of returns them: the tag link at 1.0 before the temporal one
    // at 0.6.
    std::vector<std::string> made;
  };
  const std::vector<Case> cases = {
      {"no room", 0, 0, false, {}},
      {"a byte short of the temporal link", 1, -1, false, {}},
      {"room for the temporal link alone", 1, 0, false, {"temporal"}},
      {"room for both", 0, 1000, false, {"tag", "temporal"}},
      {"a copy kept past the bound", 0, -10, true, {}},
  };
  // A source each, so that each memory has its own older memories.
  const std::vector<SourceKind> sources = {SourceKind::Research, SourceKind::Sensor, SourceKind::Slack,
                                           SourceKind::Discord, SourceKind::Telegram};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // Saved before the newest memory so that the two links have different targets. With a single
    // target the tag link would replace the temporal one, and the cases could not tell them apart.
    Tovrel tagged_alike = tagged("the memory the tag link goes to " + c.name, {"cache"}, sources[i]);
    Tovrel newest = memory("the newest memory of the source " + c.name, sources[i]);
    put(tagged_alike);
    put(newest);
    Tovrel t = tagged("a long capture " + c.name, {"cache"}, sources[i]);
    const auto temporal = static_cast<std::int64_t>(written("temporal", newest.id, "0.6").size());
    // The padding has to come after the tags and every other change to t, since each of them
    // alters the size being measured.
    test::pad_to_the_bound(t, c.temporal_links * temporal + c.bytes);
    SaveOptions options;
    // The last case is 10 bytes over the bound and would be refused otherwise. It is stored, but
    // gets no links.
    options.refuse_unsendable = !c.as_pulled;
    ASSERT_TRUE(save(t, options).stored());
    Rows made;
    for (const std::string& link : c.made) {
      made.push_back(link == "tag" ? std::vector<std::string>{tagged_alike.id, "associative", "1.000000"}
                                   : std::vector<std::string>{newest.id, "temporal", "0.600000"});
    }
    EXPECT_EQ(links_of(t), made);
  }
}

TEST_F(LinksTest, EmbeddingLinksAreMadeOnlyWhereBothEndsHaveRoom) {
  auto vec = [](double cos) { return std::vector<double>{cos, std::sqrt(1 - cos * cos), 0}; };
  // Kept as another device sent it, past the bound by its embedding.
  Tovrel full = memory("a stored memory with no room left", SourceKind::Research);
  // Leaves no room at all, so the embedding given at the save pushes the memory over the bound.
  // That is why refusal is switched off for it.
  test::pad_to_the_bound(full, 0);
  SaveOptions as_pulled = test::emb(vec(0.9), false);
  as_pulled.refuse_unsendable = false;
  ASSERT_TRUE(save(full, as_pulled).stored());
  Tovrel roomy = memory("a stored memory with room", SourceKind::Chat);
  put(roomy, vec(0.8));

  Tovrel t = memory("the new memory", SourceKind::Agent);
  SaveOptions o = test::emb({1, 0, 0});
  // Five links are allowed and both candidates pass 0.5, so only the missing room can keep the
  // nearer one, at 0.9, from being linked.
  o.auto_link = AutoLinkSettings{.max_links = 5, .min_similarity = 0.5};
  ASSERT_TRUE(save(t, o).stored());
  const Rows out = links_of(t);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0][0], roomy.id);
  EXPECT_EQ(rows("SELECT target_id FROM tovrel_links WHERE source_id = '" + roomy.id + "'"), (Rows{{t.id}}));
  // A pair is linked in both directions or not at all: the full memory has no link to t, and t has
  // none to it.
  EXPECT_TRUE(links_of(full).empty());

  // A new memory with room for one embedding link and not quite another: the nearer one is made,
  // the other not, though its link would take no more.
  Tovrel nearer = memory("a nearer stored memory", SourceKind::Sensor);
  Tovrel farther = memory("a farther stored memory", SourceKind::Slack);
  // Against (0, 1, 0) these two vectors have cosines 0.8 and 0.6. The roomy memory from above, at
  // (0.8, 0.6, 0), also reaches 0.6 and is left out for the same lack of room.
  put(nearer, std::vector<double>{0, 0.8, 0.6});
  put(farther, std::vector<double>{0, 0.6, 0.8});
  Tovrel one = memory("a new memory with room for one link", SourceKind::Discord);
  // Its embedding takes [0.0,1.0,0.0] and "unknown" in place of two nulls.
  const std::string embedding = "[0.0,1.0,0.0]\"unknown\"";
  // The padding measures the memory without its embedding, which arrives only with the save, so
  // its bytes are added here: 22 for the vector and the model name less 8 for the two nulls, 14 in
  // all. The 64 spare bytes are too few for a second link.
  test::pad_to_the_bound(one, static_cast<std::int64_t>(written("associative", nearer.id, "0.8").size() + 64 +
                                                         embedding.size() - std::string("nullnull").size()));
  SaveOptions just_one = test::emb({0, 1, 0});
  just_one.auto_link = AutoLinkSettings{.max_links = 5, .min_similarity = 0.5};
  ASSERT_TRUE(save(one, just_one).stored());
  EXPECT_EQ(links_of(one), (Rows{{nearer.id, "associative", "0.800000"}}));
  EXPECT_TRUE(rows("SELECT source_id FROM tovrel_links WHERE source_id = '" + farther.id + "' AND target_id = '" +
                   one.id + "'")
                  .empty());
}

TEST_F(LinksTest, ABackfillWritesTheLinksThatFit) {
  Tovrel a = memory("the first memory to link to", SourceKind::Chat);
  Tovrel b = memory("the second memory to link to", SourceKind::Chat);
  put(a);
  put(b);
  Tovrel source = memory("a memory with room for one link", SourceKind::Research);
  // Room for exactly one link whose weight is written with four characters. No other memory has
  // this source, so no temporal link uses it up first.
  test::pad_to_the_bound(source, static_cast<std::int64_t>(written("associative", a.id, "0.75").size()));
  put(source);
  const auto backfill = [&](std::vector<std::pair<std::string, double>> targets) {
    // Inside this lambda the name written means the result and hides the function of that name.
    auto written = store().with_connection(
        [&](sql::Connection& conn) { return write_associative_links(conn, source.id, targets); });
    EXPECT_TRUE(written.has_value());
    // 99 cannot be a real count here, as at most two targets are passed, so an error shows up in
    // the comparison as well.
    return written.value_or(99);
  };
  // The link to a fills the room, and the one to b is skipped without making the call fail.
  EXPECT_EQ(backfill({{a.id, 0.75}, {b.id, 0.75}}), 1u);
  // Rewriting a link frees the bytes of the old one, so the new weight fits although no room was
  // left.
  EXPECT_EQ(backfill({{a.id, 0.5}}), 1u) << "a weight as long in place of the link";
  // "0.125" takes five characters where four were available, so the old link to a stays with
  // weight 0.5. It still holds the room, so b does not fit either.
  EXPECT_EQ(backfill({{a.id, 0.125}, {b.id, 0.5}}), 0u);
  EXPECT_EQ(links_of(source), (Rows{{a.id, "associative", "0.500000"}}));
}

TEST_F(LinksTest, LinkGraphAttachesOutgoingLinksHeaviestFirstOncePerMemory) {
  Tovrel a = memory("memory a", SourceKind::Research);
  Tovrel b = memory("memory b", SourceKind::Chat);
  Tovrel c = memory("memory c", SourceKind::Agent);
  put(a);
  put(b);
  put(c);
  // The three memories have different sources, so saving made no links and these rows are the only
  // ones. The third points at a, to show that incoming links are not attached to it.
  ASSERT_TRUE(exec("INSERT INTO tovrel_links VALUES ('" + a.id + "', '" + b.id + "', 0.2, 'causal'), ('" + a.id +
                   "', '" + c.id + "', 0.8, 'analogical'), ('" + c.id + "', '" + a.id + "', 0.5, 'temporal')"));
  // The memory a appears twice on purpose: only its first entry receives the links.
  std::vector<Tovrel> list = {a, b, a};
  // A link that is not in the table. Loading must clear it, since b has no outgoing links.
  list[1].links = {{"stale", 1.0, LinkType::Causal}};
  auto ok = store().with_connection([&](sql::Connection& conn) { return load_link_graph(conn, list); });
  ASSERT_TRUE(ok.has_value());
  EXPECT_THAT(list[0].links, ElementsAre(TovrelLink{c.id, 0.8, LinkType::Analogical},
                                         TovrelLink{b.id, 0.2, LinkType::Causal}));
  EXPECT_TRUE(list[1].links.empty());
  EXPECT_TRUE(list[2].links.empty());

  auto from = links_from(store(), c.id);
  ASSERT_TRUE(from.has_value());
  EXPECT_THAT(*from, ElementsAre(TovrelLink{a.id, 0.5, LinkType::Temporal}));
  // An unknown id gives an empty list here, whereas fetching such a memory is a NotFound error.
  auto none = links_from(store(), "tvl_nosuchmemory0");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace tovrel
