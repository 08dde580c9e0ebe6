// The setup program's configuration block: written by --make-setup, read
// by the stub from the end of its own image.
#include "setup_config.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using unpack7z_setup::ConfigStatus;
using unpack7z_setup::SetupConfig;
using unpack7z_setup::MemoryFileReader;

// Lets the tests keep blocks in std::string, whose explicit size carries zero bytes through to the
// decoder.
ConfigStatus Decode(const std::string& bytes, SetupConfig* config, size_t* size) {
  return unpack7z_setup::DecodeConfigBlock(reinterpret_cast<const uint8_t*>(bytes.data()),
                                           bytes.size(), config, size);
}

// The values cover what the encoding has to preserve: non-ASCII UTF-8, a newline and a backslash
// inside a value, an equals sign after the key's own, and quotes.
SetupConfig Sample() {
  SetupConfig config;
  config.Title = "Grüße App \xE6\x97\xA5\xE6\x9C\xAC";
  config.Text = "Line one\nline two with a \\ backslash = and equals";
  // The literal is split before the "e" because a hex escape takes as many hex digits as follow,
  // and "\x9Fe" would be read as one escape.
  config.Directory = "%ProgramFiles%\\Gr\xC3\xBC\xC3\x9F" "e";
  config.Run = "bin/app.exe";
  config.Arguments = "--first-run \"quoted arg\"";
  return config;
}

TEST(SetupConfig, RoundTripKeepsEveryValue) {
  SetupConfig onlyTitle;
  onlyTitle.Title = "T";
  for (const SetupConfig& original : {Sample(), onlyTitle}) {
    // The trailing text stands for the archive, so the decoder must find the block's end from the
    // block itself and not from the buffer size.
    const std::string block = unpack7z_setup::EncodeConfigBlock(original) + "7z archive follows";
    SetupConfig read;
    size_t size = 0;
    ASSERT_EQ(Decode(block, &read, &size), ConfigStatus::Found);
    EXPECT_EQ(size, block.size() - std::strlen("7z archive follows"));
    EXPECT_EQ(read.Title, original.Title);
    EXPECT_EQ(read.Text, original.Text);
    EXPECT_EQ(read.Directory, original.Directory);
    EXPECT_EQ(read.Run, original.Run);
    EXPECT_EQ(read.Arguments, original.Arguments);
  }
}

TEST(SetupConfig, MissingDamagedAndTruncatedBlocks) {
  const std::string block = unpack7z_setup::EncodeConfigBlock(Sample());
  SetupConfig config;
  size_t size = 0;
  EXPECT_EQ(Decode("", &config, &size), ConfigStatus::Missing);
  // The 7z signature comes first here, as it does when an archive follows with no block before it;
  // the explicit length 6 fixes how many bytes are taken.
  EXPECT_EQ(Decode(std::string("7z\xBC\xAF\x27\x1C", 6) + std::string(64, '\0'), &config, &size),
            ConfigStatus::Missing);
  // Every cut of the block: too short for the marker is no block, after it a damaged one.
  for (size_t cut = 0; cut < block.size(); ++cut)
    EXPECT_EQ(Decode(block.substr(0, cut), &config, &size),
              cut < sizeof unpack7z_setup::kConfigMarker ? ConfigStatus::Missing
                                                         : ConfigStatus::Damaged)
        << "cut at " << cut;
  // Any changed byte after the marker: the length, the text or the CRC.
  for (size_t at = sizeof unpack7z_setup::kConfigMarker; at < block.size(); ++at) {
    std::string damaged = block;
    // Flipping one bit guarantees a different byte, and a CRC-32 detects any single-bit change.
    damaged[at] = static_cast<char>(damaged[at] ^ 0x20);
    EXPECT_EQ(Decode(damaged, &config, &size), ConfigStatus::Damaged) << "byte " << at;
  }
}

// A block with a correct CRC over the given text.
std::string BlockOf(const std::string& text) {
  // Layout: marker, four-byte little-endian text length, text, four-byte little-endian CRC. For
  // "title=A" the length bytes are 07 00 00 00.
  std::string block(unpack7z_setup::kConfigMarker, sizeof unpack7z_setup::kConfigMarker);
  for (int i = 0; i < 4; ++i) block += static_cast<char>(text.size() >> (8 * i));
  block += text;
  // The CRC covers the length field and the text but not the marker; the offset 8 relies on the
  // marker being 8 bytes long.
  const uint32_t crc = unpack7z_setup::Crc32(block.data() + 8, 4 + text.size());
  for (int i = 0; i < 4; ++i) block += static_cast<char>(crc >> (8 * i));
  return block;
}

// BlockOf gives each text a matching length and CRC, so a Damaged result here comes from the
// parsing of the lines. A last line without a newline is accepted, while a missing or empty title
// is not.
TEST(SetupConfig, LinesAreCheckedAndUnknownKeysSkipped) {
  SetupConfig config;
  size_t size = 0;
  struct Case {
    const char* Text;
    ConfigStatus Expected;
  } cases[] = {
      {"title=A\nicon=later.ico\n", ConfigStatus::Found},
      {"title=A", ConfigStatus::Found},
      {"text=no title\n", ConfigStatus::Damaged},
      {"title=\n", ConfigStatus::Damaged},
      {"title=A\nno equals sign\n", ConfigStatus::Damaged},
      {"title=A\\q\n", ConfigStatus::Damaged},  // unknown escape
      {"title=A\\", ConfigStatus::Damaged},      // escape cut short
  };
  for (const Case& c : cases)
    EXPECT_EQ(Decode(BlockOf(c.Text), &config, &size), c.Expected) << c.Text;
  // This is the published check value of the common CRC-32, which pins the polynomial and bit
  // order; BlockOf alone would agree with the decoder on any variant.
  EXPECT_EQ(unpack7z_setup::Crc32("123456789", 9), 0xCBF43926u);
}

// Writes the low `width` bytes of the value in little-endian order: 0x200 with width 4 becomes 00
// 02 00 00. The caller keeps at + width within the string.
void Put(std::string& bytes, size_t at, uint64_t value, int width) {
  for (int i = 0; i < width; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i));
}

// A PE image of one section (raw bytes 0x200..0x400), optionally with a
// COFF symbol table of 2 symbols and 10 bytes of strings after it.
std::string TinyPe(bool symbols) {
  // A COFF symbol record takes 18 bytes, so two take 36, and the longer image ends at 0x400 + 36 +
  // 10 = 0x42E.
  std::string image(symbols ? 0x400 + 36 + 10 : 0x400, '\0');
  image[0] = 'M';
  image[1] = 'Z';
  // The field at 0x3C gives the offset of the PE signature. The 20-byte COFF header follows it at
  // 0x44, which puts the first section header at 0x58 when there is no optional header.
  Put(image, 0x3C, 0x40, 4);
  std::memcpy(&image[0x40], "PE\0\0", 4);
  Put(image, 0x40 + 6, 1, 2);  // sections
  if (symbols) {
    Put(image, 0x40 + 12, 0x400, 4);  // symbol table
    Put(image, 0x40 + 16, 2, 4);
    Put(image, 0x400 + 36, 10, 4);    // string table size, itself included
  }
  Put(image, 0x40 + 20, 0, 2);  // no optional header
  // Raw size and then raw offset of the section: 0x200 + 0x200 = 0x400, the end of the image
  // without symbols.
  Put(image, 0x58 + 16, 0x200, 4);
  Put(image, 0x58 + 20, 0x200, 4);
  return image;
}

// An ELF64 image whose section headers (2 of 64 bytes) end the file at 0x180.
std::string TinyElf() {
  std::string image(0x180, '\0');
  // The bytes after the magic select 64-bit and little-endian. The literal is split because the
  // "E" would otherwise join the hex escape.
  std::memcpy(&image[0], "\x7F" "ELF\x02\x01", 6);
  // Section header offset, entry size and entry count: 0x100 + 2 * 64 = 0x180, the file's size.
  Put(image, 40, 0x100, 8);
  Put(image, 58, 64, 2);
  Put(image, 60, 2, 2);
  return image;
}

TEST(SetupConfig, ReadFromTheEndOfTheImage) {
  const std::string block = unpack7z_setup::EncodeConfigBlock(Sample());
  for (const std::string& image : {TinyPe(false), TinyPe(true), TinyElf()}) {
    MemoryFileReader bare(image);
    uint64_t end = 0;
    ASSERT_TRUE(unpack7z_setup::FindImageEnd(bare, &end));
    EXPECT_EQ(end, image.size());

    MemoryFileReader setup(image + block + "archive");
    SetupConfig config;
    uint64_t archive = 0;
    ASSERT_EQ(unpack7z_setup::ReadConfig(setup, &config, &archive), ConfigStatus::Found);
    EXPECT_EQ(archive, image.size() + block.size());
    EXPECT_EQ(config.Title, Sample().Title);

    MemoryFileReader noBlock(image + "7z archive right after the stub");
    EXPECT_EQ(unpack7z_setup::ReadConfig(noBlock, &config, &archive), ConfigStatus::Missing);
    MemoryFileReader cut(image + block.substr(0, block.size() - 1));
    EXPECT_EQ(unpack7z_setup::ReadConfig(cut, &config, &archive), ConfigStatus::Damaged);
  }
  MemoryFileReader text(std::string(200, 'x'));
  uint64_t end = 0;
  EXPECT_FALSE(unpack7z_setup::FindImageEnd(text, &end));
  MemoryFileReader cutPe(TinyPe(false).substr(0, 0x300));  // sections beyond the end
  EXPECT_FALSE(unpack7z_setup::FindImageEnd(cutPe, &end));
}

}  // namespace
