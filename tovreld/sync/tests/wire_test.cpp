// The wire format: exact bytes out, and strict reading of what the relay sends back.
#include "sync/wire.hpp"

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/peak_memory.hpp"

namespace {

using namespace tovrel::sync;

// The same blob serves both directions: its text below is what the writer must produce and what
// the reader must turn back into this value. The accented letter shows that text outside ASCII
// travels as plain UTF-8, not as an escape.
const SyncBlob kBlob{"v\u00e9", "tvl_1", "d-1", 7, "AAAA", "HMAC=", "2024-05-01T10:00:00+00:00", true};
const char* kBlobJson =
    R"({"vault_id":"vé","memory_id":"tvl_1","device_id":"d-1","vector_clock":7,"ciphertext":"AAAA","hmac":"HMAC=",)"
    R"("created_at":"2024-05-01T10:00:00+00:00","deleted":true})";

// The second blob carries clock 18446744073709551615, which is 2^64 - 1. It has to come out digit
// for digit, which a detour through a double would break, since doubles hold whole numbers exactly
// only up to 2^53.
TEST(WireFormat, BlobsAndPushBodiesAreCompactInTheirFixedOrder) {
  SyncBlob live = kBlob;
  live.deleted = false;
  live.vector_clock = 18446744073709551615u;
  EXPECT_EQ(write_push_request(std::vector<SyncBlob>{kBlob, live}),
            std::string(R"({"blobs":[)") + kBlobJson + "," +
                R"({"vault_id":"vé","memory_id":"tvl_1","device_id":"d-1","vector_clock":18446744073709551615,)"
                R"("ciphertext":"AAAA","hmac":"HMAC=","created_at":"2024-05-01T10:00:00+00:00","deleted":false}]})");
  // A push with nothing in it still writes the array, so the body keeps its shape.
  EXPECT_EQ(write_push_request({}), R"({"blobs":[]})");
}

constexpr std::size_t kLimit = 500;

// A sound page is read first, so that the refusals after it can be put down to the fault each body
// carries and not to the frame around it.
TEST(WireFormat, PullPageReaderAcceptsObjectsAndRefusesTheWholePageOnAnyFault) {
  // The page holds exactly as many blobs as the second argument names, and must still be read. Its
  // has_more comes before the blobs and an unknown member with nested values stands between them,
  // so neither the order of members nor an addition by the relay may stop the reader.
  auto page = read_pull_response(std::string(R"({"has_more":true,"extra":{"x":[1]},"blobs":[)") + kBlobJson + "," +
                                     kBlobJson + "]}",
                                 2);
  ASSERT_TRUE(page) << page.error();
  EXPECT_TRUE(page->has_more);
  // Stops the test on a wrong count, since the next lines index into the vector.
  ASSERT_EQ(page->blobs.size(), 2u);
  EXPECT_EQ(page->blobs[0], kBlob);
  EXPECT_EQ(page->blobs[1], kBlob);
  EXPECT_TRUE(read_pull_response(R"({"blobs":[],"has_more":false})", kLimit).has_value());

  // Each page holds one good blob and one element with the fault.
  auto page_with = [](const std::string& element) {
    // The sound blob comes first, so a reader that returned what it had gathered before the fault
    // would be caught.
    return std::string(R"({"blobs":[)") + kBlobJson + "," + element + R"(],"has_more":false})";
  };
  // A blob object whose `member` is written as `raw` (left out when there is none).
  auto blob_text = [](std::string_view member, std::optional<std::string> raw) {
    // The values are raw JSON, and `raw` is spliced in as it stands. That lets a case write a
    // wrong type or slip in a further member: the text "m","memory_id":"n" given for memory_id
    // yields that member twice.
    const std::pair<const char*, const char*> members[] = {
        {"vault_id", R"("v")"}, {"memory_id", R"("m")"}, {"device_id", R"("d")"}, {"vector_clock", "1"},
        {"ciphertext", R"("c")"}, {"hmac", R"("h")"}, {"created_at", R"("t")"}, {"deleted", "false"}};
    std::string out = "{";
    for (const auto& [name, value] : members) {
      if (name == member && !raw) continue;
      // Longer than one character means a member already follows the opening brace. Counting
      // members instead would leave a stray comma when vault_id, the first, is left out, and the
      // page would then be refused for the wrong reason.
      if (out.size() > 1) out += ",";
      out += "\"" + std::string(name) + "\":" + (name == member ? *raw : std::string(value));
    }
    return out + "}";
  };
  struct Case {
    std::string body;
    std::string why;
  };
  // The clocks 1.0 and 1e3 are whole numbers in value and are refused for how they are written;
  // 18446744073709551616 is 2^64, one more than the field can hold. The array of eight lists the
  // values of kBlob in member order, so only its shape is at fault.
  std::vector<Case> cases = {
      {page_with(blob_text("vector_clock", "-1")), "negative clock"},
      {page_with(blob_text("vector_clock", "1.5")), "fractional clock"},
      {page_with(blob_text("vector_clock", "1.0")), "clock written with a fraction"},
      {page_with(blob_text("vector_clock", "1e3")), "clock with an exponent"},
      {page_with(blob_text("vector_clock", "18446744073709551616")), "clock beyond 64 bits"},
      {page_with(blob_text("vector_clock", R"("1")")), "clock as text"},
      {page_with(blob_text("deleted", R"("false")")), "deleted as text"},
      {page_with(blob_text("deleted", "0")), "deleted as a number"},
      {page_with(blob_text("vault_id", "null")), "null text member"},
      {page_with(blob_text("hmac", "7")), "number for a text"},
      {page_with(blob_text("memory_id", R"("m","memory_id":"n")")), "member given twice"},
      {page_with(R"(["vé","tvl_1","d-1",7,"AAAA","HMAC=","2024-05-01T10:00:00+00:00",true])"), "blob as an array"},
      {page_with(R"(["v","m","d",1,"c","h","t"])"), "array of seven values"},
      {page_with(R"(["v","m","d",1,"c","h","t",false,1])"), "array of nine values"},
      {page_with(R"("tvl_1")"), "element that is a text"},
      {R"({"blobs":{},"has_more":false})", "blobs not an array"},
      {R"({"has_more":false})", "no blobs"},
      {R"({"blobs":[]})", "no has_more"},
      {R"({"blobs":[],"has_more":null})", "has_more null"},
      {R"({"blobs":[],"has_more":false,"has_more":true})", "has_more twice"},
      {R"([[],false,1])", "page as an array of three"},
      {"", "empty body"},
      {R"({"blobs":[],"has_more":false} x)", "trailing characters"},
  };
  // Each of the eight members is required: leaving out any single one refuses the page.
  for (const char* member :
       {"vault_id", "memory_id", "device_id", "vector_clock", "ciphertext", "hmac", "created_at", "deleted"}) {
    cases.push_back({page_with(blob_text(member, std::nullopt)), std::string("no ") + member});
  }
  for (const auto& c : cases) {
    auto read = read_pull_response(c.body, kLimit);
    EXPECT_FALSE(read.has_value()) << c.why;
    // Error texts never quote the input.
    if (!read) {
      // The pages built by page_with contain "tvl_1" in their sound blob, so an error text that
      // quoted the input around the fault could show it here.
      EXPECT_EQ(read.error().find("tvl_1"), std::string::npos) << c.why;
    }
  }
}

// The brackets are balanced and sit in an unknown member, so depth is the only ground for refusal,
// and it has to hold for values the reader merely skips. Recursing through 100000 levels could
// exhaust the stack.
TEST(WireFormat, NestingBeyondTheLimitIsRefusedWithoutRecursingIntoIt) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_FALSE(read_pull_response(R"({"blobs":[],"has_more":false,"x":)" + deep + "}", kLimit).has_value());
  // With the page's own object around them these brackets nest to kMaxRelayJsonDepth - 1 levels,
  // which must still be read.
  const std::string fits = std::string(kMaxRelayJsonDepth - 2, '[') + std::string(kMaxRelayJsonDepth - 2, ']');
  EXPECT_TRUE(read_pull_response(R"({"blobs":[],"has_more":false,"x":)" + fits + "}", kLimit).has_value());
}

// Refusing the page is not enough: memory is measured too, since a reader that first copied the 63
// MiB text and then refused it would give the same error.
TEST(WireFormat, AStringLongerThanAnySealedBlobIsRefusedBeforeItIsCopied) {
  const std::string huge(std::size_t{63} << 20, 'A');
  // Ends with the quote that opens the long text, as the other heads below do; the expected error
  // column counts on that.
  const std::string blob_head =
      R"({"blobs":[{"vault_id":"v","memory_id":"m","device_id":"d","vector_clock":1,"ciphertext":")";
  const std::string blob_tail = R"(","hmac":"h","created_at":"t","deleted":false}],"has_more":false})";
  struct Case {
    std::string why;
    std::string head;  // the page is head + the long text + tail
    std::string tail;
  };
  const Case cases[] = {
      {"a ciphertext", blob_head, blob_tail},
      {"an unknown member beside the blobs", R"({"blobs":[],"has_more":false,"padding":")", R"("})"},
      {"a member name", R"({"blobs":[],"has_more":false,")", R"(":1})"},
  };
  for (const Case& c : cases) {
    // Built before the peak is reset and the baseline taken, so the page's own bytes are in both
    // figures and only what the reader adds is counted.
    const std::string page = c.head + huge + c.tail;
    ASSERT_TRUE(tovrel::testing::reset_peak_resident());
    const std::size_t before = tovrel::testing::resident_bytes();
    auto read = read_pull_response(page, kLimit);
    // A copy of the text would add about 63 MiB; 4 MiB leaves room for ordinary allocations while
    // still catching a copy.
    EXPECT_LT(tovrel::testing::peak_resident_bytes() - before, std::size_t{4} << 20) << c.why;
    ASSERT_FALSE(read.has_value()) << c.why;
    // Columns count from 1, so the length of the head is the column of its last character, the
    // quote that opens the long text.
    EXPECT_EQ(read.error(), "string longer than " + std::to_string(kMaxBlobMemberBytes) + " bytes at line 1 column " +
                                std::to_string(c.head.size()))
        << c.why;
  }

  // The ciphertext of the largest envelope a device seals is the longest text a page may hold.
  for (const std::size_t length : {kMaxBlobMemberBytes, kMaxBlobMemberBytes + 1}) {
    // Pins the limit from both sides: a ciphertext of exactly kMaxBlobMemberBytes is read, and one
    // byte more is refused.
    auto read = read_pull_response(blob_head + std::string(length, 'A') + blob_tail, kLimit);
    EXPECT_EQ(read.has_value(), length == kMaxBlobMemberBytes) << length;
  }
}

// How many blobs of a page stood whole in what arrived of it before its transfer was cut.
TEST(WireFormat, TheWholeBlobsAtTheStartOfAPageCutOffAreCounted) {
  const std::string_view blob = kBlobJson;
  // The braces, brackets and escaped quote in the text must not be taken for structure, and the
  // inner objects must not be counted as blobs. It lacks most members of a blob and still counts
  // as one, because counting goes by where the object closes, not by what it holds.
  const std::string_view tricky = R"({"memory_id":"a}\"]{[","vector_clock":1,"nested":{"x":[1,{"y":2}]}})";
  const std::string_view head = R"({"blobs":[)";
  const auto join = [](std::initializer_list<std::string_view> parts) {
    std::string out;
    for (std::string_view part : parts) out.append(part);
    return out;
  };
  struct Case {
    const char* name;
    std::string part;
    std::size_t whole;
  };
  // An object counts once its closing brace has arrived: the second tricky one lacks just that
  // last character, so the result is 1. Objects in an array other than "blobs", or in an array
  // that is itself the whole body, do not count.
  const std::vector<Case> cases = {
      {"nothing", "", 0},
      {"the head of the page", join({head}), 0},
      {"half of the first blob", join({head, blob.substr(0, blob.size() / 2)}), 0},
      {"the first blob and a comma", join({head, blob, ","}), 1},
      {"two and a half", join({head, blob, ",", blob, ",", blob.substr(0, 40)}), 2},
      {"brackets and quotes inside texts, objects inside a blob",
       join({head, tricky, ",", tricky.substr(0, tricky.size() - 1)}), 1},
      {"a whole page", join({head, blob, ",", blob, R"(],"has_more":true})"}), 2},
      {"other members first, an array among them", join({R"({"has_more":true,"other":[{},{}],"blobs":[)", blob}), 1},
      {"not a page", R"([{},{},{})", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(whole_blobs_at_start(c.part), c.whole);
  }
}

// Unlike the page reader, this one also takes the reply as an array of values in member order.
// Unknown members are passed over, and revoked_devices may be missing but not null.
TEST(WireFormat, PushReplyReader) {
  struct Case {
    std::string body;
    bool ok;
    std::uint64_t accepted;
    std::vector<std::string> rejected;
    std::vector<std::string> revoked;
  };
  // In rows that must fail, the values after `false` only fill the struct; the loop moves on
  // before comparing them.
  const Case cases[] = {
      {R"({"accepted":2,"rejected":["tvl_1"],"revoked_devices":["d1","d2"],"note":"x"})", true, 2, {"tvl_1"},
       {"d1", "d2"}},
      {R"({"accepted":0,"rejected":[]})", true, 0, {}, {}},  // revoked_devices absent: none
      {R"([3,["a"]])", true, 3, {"a"}, {}},
      {R"({"accepted":1})", false, 0, {}, {}},  // rejected is required
      {R"({"rejected":[]})", false, 0, {}, {}},
      {R"({"accepted":-1,"rejected":[]})", false, 0, {}, {}},
      {R"({"accepted":1.5,"rejected":[]})", false, 0, {}, {}},
      {R"({"accepted":1,"rejected":[1]})", false, 0, {}, {}},
      {R"({"accepted":1,"rejected":[],"revoked_devices":null})", false, 0, {}, {}},
      {R"({"accepted":1,"accepted":2,"rejected":[]})", false, 0, {}, {}},
      {"not json", false, 0, {}, {}},
  };
  for (const auto& c : cases) {
    auto reply = read_push_response(c.body);
    // An assertion, because the checks below dereference the reply, which holds no value when
    // reading failed.
    ASSERT_EQ(reply.has_value(), c.ok) << c.body;
    if (!c.ok) continue;
    EXPECT_EQ(reply->accepted, c.accepted) << c.body;
    EXPECT_EQ(reply->rejected, c.rejected) << c.body;
    EXPECT_EQ(reply->revoked_devices, c.revoked) << c.body;
  }
}

}  // namespace
