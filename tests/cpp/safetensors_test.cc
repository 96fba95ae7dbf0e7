#include "embedding/safetensors.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace {

using vexl::SafetensorsFile;

// A safetensors file: length prefix, header, data bytes.
std::string st_file(const std::string& header, const std::string& data) {
  std::string out(8, '\0');
  uint64_t n = header.size();
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((n >> (8 * i)) & 0xff);
  return out + header + data;
}

std::string floats(std::initializer_list<float> v) {
  std::string s(v.size() * 4, '\0');
  std::memcpy(s.data(), std::data(v), s.size());
  return s;
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Two F32 tensors and an I64 one, back to back, plus metadata.
std::string good_file() {
  return st_file(
      R"({"__metadata__":{"format":"pt"},)"
      R"("a":{"dtype":"F32","shape":[2,3],"data_offsets":[0,24]},)"
      R"("b":{"dtype":"F32","shape":[1],"data_offsets":[24,28]},)"
      R"("ids":{"dtype":"I64","shape":[1],"data_offsets":[28,36]}})",
      floats({1, 2, 3, 4, 5, 6, -7.5f}) + std::string("\x01\0\0\0\0\0\0\0", 8));
}

TEST(SafetensorsTest, ReadsTensorsAndMetadata) {
  const std::string bytes = good_file();
  vexl_test::TempDir tmp;
  write_file(tmp / "m.safetensors", bytes);
  for (bool mapped : {false, true}) {
    auto f = mapped ? SafetensorsFile::open(tmp / "m.safetensors")
                    : SafetensorsFile::from_bytes(bytes, "mem");
    ASSERT_TRUE(f.ok()) << f.error();
    EXPECT_EQ((*f)->tensors().size(), 3u);
    EXPECT_EQ((*f)->metadata().at("format"), "pt");
    const uint64_t s23[] = {2, 3}, s1[] = {1};
    auto a = (*f)->f32("a", s23);
    ASSERT_TRUE(a.ok()) << a.error();
    EXPECT_EQ(std::vector<float>(a->begin(), a->end()), (std::vector<float>{1, 2, 3, 4, 5, 6}));
    auto b = (*f)->f32("b", s1);
    ASSERT_TRUE(b.ok()) << b.error();
    EXPECT_EQ((*b)[0], -7.5f);
    EXPECT_EQ((*f)->tensors().at("ids").dtype, vexl::SafetensorsDtype::I64);
  }
}

TEST(SafetensorsTest, TypedAccessRefusesWrongDtypeShapeOrName) {
  const std::string bytes = good_file();
  auto f = SafetensorsFile::from_bytes(bytes, "mem");
  ASSERT_TRUE(f.ok());
  const uint64_t s32[] = {3, 2}, s1[] = {1}, s2x3x1[] = {2, 3, 1};
  struct Case {
    const char* name;
    std::span<const uint64_t> shape;
    const char* error;
  } cases[] = {
      {"a", s32, "mem: tensor \"a\" has shape [2, 3], expected [3, 2]"},
      {"a", s2x3x1, "mem: tensor \"a\" has shape [2, 3], expected [2, 3, 1]"},
      {"ids", s1, "mem: tensor \"ids\" has dtype I64, expected F32"},
      {"nope", s1, "mem: tensor \"nope\" is missing"},
  };
  for (const Case& c : cases) {
    auto t = (*f)->f32(c.name, c.shape);
    ASSERT_FALSE(t.ok()) << c.name;
    EXPECT_EQ(t.error(), c.error);
  }
}

TEST(SafetensorsTest, MisalignedDataIsCopiedNotReadUnaligned) {
  // A 3-byte header padding moves the data region off 4-byte alignment.
  const std::string header = R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}}   )";
  const std::string bytes = st_file(header.substr(0, header.size() - 2), floats({1.5f, -2.25f}));
  ASSERT_NE((8 + header.size() - 2) % 4, 0u);
  vexl_test::TempDir tmp;
  write_file(tmp / "m.safetensors", bytes);
  auto f = SafetensorsFile::open(tmp / "m.safetensors");
  ASSERT_TRUE(f.ok()) << f.error();
  const uint64_t s2[] = {2};
  auto a = (*f)->f32("a", s2);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a->data()) % alignof(float), 0u);
  EXPECT_EQ((*a)[0], 1.5f);
  EXPECT_EQ((*a)[1], -2.25f);
}

TEST(SafetensorsTest, HostileHeadersAreRefusedWithTheReason) {
  const std::string d8 = floats({1, 2});
  struct Case {
    std::string bytes;
    std::string error;  // the whole message after "x: "
  } cases[] = {
      {"", "file of 0 bytes is too short for the 8-byte header length"},
      {std::string(7, '\0'), "file of 7 bytes is too short for the 8-byte header length"},
      {std::string("\x10\0\0\0\0\0\0\0{}", 10), "header length 16 exceeds the 2 bytes after the length field"},
      {std::string("\xff\xff\xff\xff\xff\xff\xff\xff", 8),
       "header length 18446744073709551615 exceeds the limit of 104857600 bytes"},
      {st_file("{", ""), "header: EOF while parsing an object at line 1 column 1"},
      {st_file("[]", ""), "header: invalid type: sequence, expected an object at line 1 column 1"},
      {st_file(R"({"a":{"dtype":"F33","shape":[2],"data_offsets":[0,8]}})", d8),
       "tensor \"a\": unknown dtype \"F33\""},
      {st_file(R"({"a":{"shape":[2],"data_offsets":[0,8]}})", d8),
       "tensor \"a\": missing field `dtype`"},
      {st_file(R"({"a":{"dtype":"F32","data_offsets":[0,8]}})", d8),
       "tensor \"a\": missing field `shape`"},
      {st_file(R"({"a":{"dtype":"F32","shape":[2]}})", d8),
       "tensor \"a\": missing field `data_offsets`"},
      {st_file(R"({"a":{"dtype":"F32","shape":[-2],"data_offsets":[0,8]}})", d8),
       "tensor \"a\": shape: invalid value: integer `-2`, expected an unsigned integer at line 1 "
       "column 32"},
      {st_file(R"({"a":{"dtype":"F32","shape":[4294967296,4294967296],"data_offsets":[0,8]}})", d8),
       "tensor \"a\": shape [4294967296, 4294967296] overflows"},
      {st_file(R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[8,0]}})", d8),
       "tensor \"a\": data_offsets [8, 0] run backwards"},
      {st_file(R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})", floats({1})),
       "tensor \"a\": data_offsets [0, 8] exceed the data region of 4 bytes"},
      {st_file(R"({"a":{"dtype":"F32","shape":[3],"data_offsets":[0,8]}})", d8),
       "tensor \"a\": data_offsets [0, 8] hold 8 bytes but F32 [3] needs 12"},
      {st_file(R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8,9]}})", d8),
       "tensor \"a\": data_offsets: more than 2 elements"},
      {st_file(R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0]}})", d8),
       "tensor \"a\": data_offsets must hold 2 numbers"},
      {st_file(R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[0,4]},)"
               R"("a":{"dtype":"F32","shape":[1],"data_offsets":[4,8]}})",
               d8),
       "tensor \"a\" given twice"},
      {st_file(R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},)"
               R"("b":{"dtype":"F32","shape":[1],"data_offsets":[4,8]}})",
               d8),
       "tensors \"a\" and \"b\" overlap"},
      {st_file(R"({"a":{"dtype":"F32","shape":[1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1],)"
               R"("data_offsets":[0,4]}})",
               d8),
       "tensor \"a\": shape: more than 16 elements"},
      {st_file(R"({"a":7})", d8), "tensor \"a\": invalid type: integer `7`, expected an object at line 1 column 6"},
      {st_file(R"({"__metadata__":{"k":1}})", ""),
       "__metadata__: invalid type: integer `1`, expected a string at line 1 column 22"},
      {st_file(R"({} x)", ""), "header: trailing characters at line 1 column 4"},
  };
  for (const Case& c : cases) {
    auto f = SafetensorsFile::from_bytes(c.bytes, "x");
    ASSERT_FALSE(f.ok()) << c.error;
    EXPECT_EQ(f.error(), "x: " + c.error);
  }
}

// Every prefix of a valid file and every single-byte change of its header
// either opens (then every tensor lies inside the file) or is refused; none
// reads outside the bytes (the sanitizer build checks that).
TEST(SafetensorsTest, TruncationsAndByteFlipsNeverReadOutside) {
  const std::string bytes = good_file();
  size_t opened = 0;
  for (size_t len = 0; len <= bytes.size(); ++len) {
    // A heap copy of exactly `len` bytes so that any overread is detected.
    std::vector<char> copy(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(len));
    auto f = SafetensorsFile::from_bytes(std::string_view(copy.data(), len), "cut");
    if (f.ok()) ++opened;
  }
  EXPECT_EQ(opened, 1u);  // only the whole file
  const size_t header_end = 8 + (bytes.size() - 36 - 8);
  for (size_t pos = 0; pos < header_end; ++pos) {
    for (unsigned char v : {0x00, 0x22, 0x31, 0x39, 0x5d, 0x7d, 0xff}) {
      std::vector<char> copy(bytes.begin(), bytes.end());
      copy[pos] = static_cast<char>(v);
      auto f = SafetensorsFile::from_bytes(std::string_view(copy.data(), copy.size()), "flip");
      if (!f.ok()) continue;
      for (const auto& [name, t] : (*f)->tensors()) {
        EXPECT_LE(t.begin, t.end);
        EXPECT_LE(t.end, 36u);
        if (t.dtype == vexl::SafetensorsDtype::F32) {
          auto s = (*f)->f32(name, t.shape);
          ASSERT_TRUE(s.ok());
          volatile float sum = 0;
          for (float x : *s) sum = sum + x;
        }
      }
    }
  }
}

TEST(SafetensorsTest, MissingFileAndDirectoryAreErrors) {
  vexl_test::TempDir tmp;
  auto f = SafetensorsFile::open(tmp / "absent.safetensors");
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error(), tmp / "absent.safetensors" + ": No such file or directory (os error 2)");
  auto d = SafetensorsFile::open(tmp.path());
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error(), tmp.path() + ": not a regular file");
}

}  // namespace
