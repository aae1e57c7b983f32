// The weight file reader: tensors in place or converted, and damaged headers refused before use.
#include <cstring>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/embed_test_support.hpp"
#include "tovrel-embed/safetensors.hpp"

namespace tovrel::embed_test {
namespace {

using namespace tovrel::safetensors;

// Builds small weight files byte by byte and checks how the reader opens them and hands out
// tensors. A file is an 8-byte header length, a JSON header and a data area from which
// data_offsets count. The bytes are written to a temporary directory and mapped, and a
// WeightSource over the mapping is then asked for tensors by name. Header faults must fail at
// opening, while a well-formed tensor of an unusable type fails only when requested. The length is
// copied in host byte order, which matches the format on little-endian machines.
std::vector<std::byte> image(const std::string& header, const std::vector<std::uint8_t>& data) {
  std::vector<std::byte> out(8 + header.size() + data.size());
  const std::uint64_t n = header.size();
  std::memcpy(out.data(), &n, 8);
  std::memcpy(out.data() + 8, header.data(), header.size());
  // An empty vector may return a null pointer, which memcpy must not be given even for zero bytes.
  if (!data.empty()) std::memcpy(out.data() + 8 + header.size(), data.data(), data.size());
  return out;
}

// The weight file `name` in `dir` holding `bytes`, opened as the encoder opens its model's.
std::expected<std::shared_ptr<const MappedFile>, std::string> open_image(const TempDir& dir, const std::string& name,
                                                                          const std::vector<std::byte>& bytes) {
  const auto path = dir.path() / name;
  // The length is passed explicitly because the image contains zero bytes, which would end a C
  // string early.
  write_text(path, std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  return MappedFile::open(path);
}

// Copies the values' memory as it stands, in host byte order, so T must be trivially copyable.
template <class T>
std::vector<std::uint8_t> bytes_of(const std::vector<T>& values) {
  std::vector<std::uint8_t> out(values.size() * sizeof(T));
  std::memcpy(out.data(), values.data(), out.size());
  return out;
}

// F32 weights are read straight from the mapping; F16 and BF16 come out as the same floats.
TEST(SafetensorsFile, ReadsF32InPlaceAndConvertsHalfFloats) {
  // 1.0, -2.0, 0.5, 65280, 2^-24 (the smallest half subnormal), -0.0
  const std::vector<std::uint16_t> f16 = {0x3c00, 0xc000, 0x3800, 0x7bf8, 0x0001, 0x8000};
  // BF16 is the upper half of an F32: 0x477f stands for 0x477f0000, which is 65280. These entries
  // encode the same six numbers as the F16 list, so one expected vector serves all three tensors.
  const std::vector<std::uint16_t> bf16 = {0x3f80, 0xc000, 0x3f00, 0x477f, 0x3380, 0x8000};
  const std::vector<float> expected = {1.0f, -2.0f, 0.5f, 65280.0f, 5.9604645e-8f, -0.0f};
  std::vector<std::uint8_t> data = bytes_of(expected);  // F32 first: offset 0
  const auto h = bytes_of(f16), b = bytes_of(bf16);
  data.insert(data.end(), h.begin(), h.end());
  data.insert(data.end(), b.begin(), b.end());
  std::string header = R"({"__metadata__":{"format":"pt"},)"
                       R"("a":{"dtype":"F32","shape":[2,3],"data_offsets":[0,24]},)"
                       R"("h":{"dtype":"F16","shape":[6],"data_offsets":[24,36]},)"
                       R"("b":{"dtype":"BF16","shape":[3,2],"data_offsets":[36,48]}})";
  // Trailing spaces are valid in JSON and bring the header to a multiple of 8, so the data starts
  // aligned and floats can be read in place. A 203-byte header would get (8 - 3) % 8 = 5 spaces;
  // the outer % 8 adds none when the length already fits.
  header.append((8 - header.size() % 8) % 8, ' ');

  TempDir dir;
  auto file = open_image(dir, "w.safetensors", image(header, data));
  ASSERT_TRUE(file) << file.error();
  WeightSource source(*file);

  auto a = source.get("a");
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->shape, (std::vector<std::size_t>{2, 3}));
  // Addresses are compared here, not contents, because a copy would hold equal values and go
  // unnoticed.
  const auto raw = (*file)->bytes(*(*file)->find("a"));
  EXPECT_EQ(static_cast<const void*>(a->data.data()), static_cast<const void*>(raw.data())) << "F32 was copied";
  for (const char* name : {"a", "h", "b"}) {
    auto w = source.get(name);
    ASSERT_TRUE(w) << w.error();
    ASSERT_EQ(w->data.size(), expected.size()) << name;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(w->data[i], expected[i]) << name << "[" << i << "]";
      // -0.0 equals 0.0 under ==, so a lost sign would pass the value check above. That check can
      // be exact because F32 represents each of these half values without rounding.
      EXPECT_EQ(std::signbit(w->data[i]), std::signbit(expected[i])) << name << "[" << i << "]";
    }
  }
  EXPECT_FALSE(source.get("missing"));
}

// Every header fault is an error naming the problem, never a read outside the file.
TEST(SafetensorsFile, RefusesDamagedHeaders) {
  const std::vector<std::uint8_t> data(16, 0);
  struct Case {
    std::vector<std::byte> bytes;
    std::string expected;
  };
  // Writes a claimed header length that need not agree with the real size. The total must be at
  // least 8, or the copy would run past the buffer.
  auto with_len = [](std::uint64_t n, std::size_t total) {
    std::vector<std::byte> b(total, std::byte{' '});
    std::memcpy(b.data(), &n, 8);
    return b;
  };
  // Two cases target overflow in the reader's arithmetic. ~0ull plus the 8 length bytes wraps to
  // 7, which would look like a small file. 4611686018427387904 is 2^62, and multiplying it by 8
  // wraps to 0 in 64 bits, so an unchecked product would pass as an empty tensor.
  const Case cases[] = {
      {{}, "too small"},
      {std::vector<std::byte>(5), "too small"},
      {with_len(1000, 40), "exceeds the file size"},
      {with_len(~0ull, 40), "exceeds the file size"},
      {image("{not json", data), "invalid header JSON"},
      {image("[1,2]", data), "not a JSON object"},
      {image(R"({"t":{"dtype":"F32","shape":[4],"data_offsets":[8,24]}})", data), "outside the 16-byte data area"},
      {image(R"({"t":{"dtype":"F32","shape":[4],"data_offsets":[12,4]}})", data), "outside"},
      {image(R"({"t":{"dtype":"F32","shape":[3],"data_offsets":[0,16]}})", data), "need 12 bytes"},
      {image(R"({"t":{"dtype":"F32","shape":[4611686018427387904,8],"data_offsets":[0,16]}})", data), "too large"},
      {image(R"({"t":{"dtype":"F32","shape":[-4],"data_offsets":[0,16]}})", data), "not a size"},
      {image(R"({"t":{"dtype":"Q4","shape":[4],"data_offsets":[0,16]}})", data), "unknown dtype Q4"},
      {image(R"({"t":{"shape":[4],"data_offsets":[0,16]}})", data), "missing dtype"},
      {image(R"({"t":{"dtype":"F32","shape":[4]}})", data), "missing data_offsets"},
  };
  TempDir dir;
  int n = 0;
  for (const auto& c : cases) {
    auto file = open_image(dir, std::to_string(n++) + ".safetensors", c.bytes);
    ASSERT_FALSE(file) << c.expected;
    EXPECT_NE(file.error().find(c.expected), std::string::npos) << file.error();
  }
  // An absent path and a directory must both come back as errors.
  EXPECT_FALSE(MappedFile::open(dir.path() / "absent.safetensors"));
  EXPECT_FALSE(MappedFile::open(dir.path()));
}

// A tensor of a kind the encoder cannot use is an error when asked for.
TEST(SafetensorsFile, IntegerTensorsAreNotWeights) {
  TempDir dir;
  // Two 8-byte integers fill the 16 bytes exactly, so the header is consistent and opening
  // succeeds; the refusal has to come from get().
  auto file = open_image(dir, "i.safetensors",
                         image(R"({"t":{"dtype":"I64","shape":[2],"data_offsets":[0,16]}})", std::vector<std::uint8_t>(16, 0)));
  ASSERT_TRUE(file) << file.error();
  WeightSource source(*file);
  auto w = source.get("t");
  ASSERT_FALSE(w);
  EXPECT_NE(w.error().find("I64"), std::string::npos);
}

}  // namespace
}  // namespace tovrel::embed_test
